#pragma once

#include <dlfcn.h>

namespace rovuduv {

// A shared library opened at run time, for the process's life (it is never closed).
class DynamicLibrary {
 public:
  explicit DynamicLibrary(const char* soname) : handle_(::dlopen(soname, RTLD_LAZY | RTLD_LOCAL)) {}

  // One of its functions, or null when the library or the function is missing.
  template <typename F>
  F Symbol(const char* name) const {
    return handle_ != nullptr ? reinterpret_cast<F>(::dlsym(handle_, name)) : nullptr;
  }

 private:
  void* handle_;
};

// The library named `Soname`, opened at its first use, once per process.
template <const char* Soname>
const DynamicLibrary& SharedLibrary() {
  static const DynamicLibrary library(Soname);
  return library;
}

}  // namespace rovuduv
