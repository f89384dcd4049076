// Links and initialises libcurl and librnp, then waits: the smallest process that carries
// what the agent must carry, as the floor of the idle-memory comparison.
#include <curl/curl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unistd.h>

#include <cstdio>

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  rnp_ffi_t ffi = nullptr;
  if (easy == nullptr || rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  while (true) ::pause();
}
