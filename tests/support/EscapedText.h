// The escapes of the settings-file tables: \r \n \t \\ \0 \xHH, and \[N]c for
// the character c (itself possibly an escape) repeated N times.
#ifndef QUORVALE_ESCAPED_TEXT_H
#define QUORVALE_ESCAPED_TEXT_H

#include <string>

namespace testing_support {

std::string Unescape(const std::string& text);

}  // namespace testing_support

#endif
