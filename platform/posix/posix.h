// Internal to the POSIX platform files.
#ifndef QUORVALE_PLATFORM_POSIX_H
#define QUORVALE_PLATFORM_POSIX_H

namespace platform {

void PinModule();

}  // namespace platform

#endif
