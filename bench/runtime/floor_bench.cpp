// Links and initialises libcurl and librnp, then waits: the smallest process that carries
// what the agent must carry, as the floor of the idle-memory comparison. With the argument
// "wake" it wakes once a second and does nothing else: what one timer wake-up costs this
// machine, the part of a ping's CPU that no change to the agent removes.
#include <curl/curl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* easy = curl_easy_init();
  rnp_ffi_t ffi = nullptr;
  if (easy == nullptr || rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS) return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "wake") == 0) {
    while (true) {
      timespec second{1, 0};
      ::nanosleep(&second, nullptr);
    }
  }
  while (true) ::pause();
}
