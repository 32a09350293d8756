// Where ptzd finds what it loads: beside the program (a build tree) or below
// its prefix (an installed one), never in the current folder.
#ifndef QUORVALE_GATEWAY_LAYOUT_H
#define QUORVALE_GATEWAY_LAYOUT_H

#include <string>

namespace gateway {

// The module beside the program, else PREFIX/lib/quorvale/ for a program in
// PREFIX/bin; the first when neither is there, so that the error names it.
std::string DefaultModulePath();

}  // namespace gateway

#endif
