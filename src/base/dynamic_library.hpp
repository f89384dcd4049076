#pragma once

#include <dlfcn.h>

namespace rovuduv {

// A function of a library opened at run time, or null when the library or the function is
// missing. `handle` comes from dlopen and stays open for the process's life.
template <typename F>
F LibrarySymbol(void* handle, const char* name) {
  return handle != nullptr ? reinterpret_cast<F>(::dlsym(handle, name)) : nullptr;
}

}  // namespace rovuduv
