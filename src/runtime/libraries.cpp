#include "runtime/libraries.hpp"

#include <cstdlib>

#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include "control/client.hpp"

namespace rovuduv::runtime {

void PrepareLibraries() {
  static constexpr const char* kPoolSize = "BOTAN_MLOCK_POOL_SIZE";
  // Kept as given when the agent's own environment sets it.
  const bool set = std::getenv(kPoolSize) == nullptr && ::setenv(kPoolSize, "0", 0) == 0;
  // Creating a context makes the library's first allocation, which reads the variable.
  rnp_ffi_t ffi = nullptr;
  if (rnp_ffi_create(&ffi, "GPG", "GPG") == RNP_SUCCESS) rnp_ffi_destroy(ffi);
  if (set) ::unsetenv(kPoolSize);
  // A library that refuses a setting the agent relies on is reported where the client is made.
  (void)control::InitHttp();
}

}  // namespace rovuduv::runtime
