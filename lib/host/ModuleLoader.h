// The system's module loader, one implementation per platform.
#ifndef QUORVALE_HOST_MODULE_LOADER_H
#define QUORVALE_HOST_MODULE_LOADER_H

#include <string>

namespace host::loader {

void* Open(const std::string& path, std::string& error);
void* Symbol(void* handle, const char* name);
void Close(void* handle);

}  // namespace host::loader

#endif
