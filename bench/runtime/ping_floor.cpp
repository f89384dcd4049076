// The least a pinging agent can do, as the floor of the ping comparison: one absolute sleep
// per interval, one PUT on a kept libcurl handle with the same headers the agent sends and an
// empty body (the agent sends none when it has no result), the reply read into memory, and,
// when given a key, one detached verification of the same signature over the same digest
// with the key imported once. Nothing else: the reply is not decoded, nothing is logged.
//   runtime_ping_floor URL INTERVAL_SECONDS COUNT_FILE [KEY_FILE DIGEST_FILE SIGNATURE_FILE]
// COUNT_FILE is mapped in memory and holds the number of pings answered (a 64-bit integer),
// so that the bench reads the count without the floor making a call for it.
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <curl/curl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

namespace {

std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// An Authorization value of the agent's form and length: the reversed Base64 of
// "uuid|ip|name|seconds" (fixed here: the floor does not make a token per ping).
std::string Token() {
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const std::string plain = std::string("bench-host|127.0.0.1|") + host + "|1766000000";
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < plain.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(plain[i]) << 16;
    if (i + 1 < plain.size()) v |= static_cast<uint8_t>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) v |= static_cast<uint8_t>(plain[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < plain.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? kAlphabet[v & 63] : '=';
  }
  return std::string(out.rbegin(), out.rend());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::fprintf(stderr,
                 "usage: %s URL INTERVAL_SECONDS COUNT_FILE [KEY_FILE DIGEST_FILE SIG_FILE]\n",
                 argv[0]);
    return 2;
  }
  const std::string url = argv[1];
  const long interval = std::atol(argv[2]);
  const int countFd = ::open(argv[3], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (countFd < 0 || ::ftruncate(countFd, 8) != 0) return 1;
  void* mapped = ::mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, countFd, 0);
  if (mapped == MAP_FAILED) return 1;
  auto* count = static_cast<std::atomic<uint64_t>*>(mapped);

  rnp_ffi_t ffi = nullptr;
  std::string digest, signature;
  if (argc == 7) {
    const std::string key = ReadAll(argv[4]);
    digest = ReadAll(argv[5]);
    signature = ReadAll(argv[6]);
    rnp_input_t in = nullptr;
    if (rnp_ffi_create(&ffi, "GPG", "GPG") != RNP_SUCCESS ||
        rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                              false) != RNP_SUCCESS ||
        rnp_import_keys(ffi, in, RNP_LOAD_SAVE_PUBLIC_KEYS, nullptr) != RNP_SUCCESS) {
      std::fprintf(stderr, "cannot import the key\n");
      return 1;
    }
    rnp_input_destroy(in);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  if (h == nullptr) return 1;
  std::string reply;
  reply.reserve(4096);
  const std::string auth = "Authorization: " + Token();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300000L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);

  timespec next{};
  ::clock_gettime(CLOCK_MONOTONIC, &next);
  for (;;) {
    reply.clear();
    if (curl_easy_perform(h) != CURLE_OK) {
      std::fprintf(stderr, "ping failed\n");
      return 1;
    }
    if (ffi != nullptr) {
      rnp_input_t data = nullptr, sig = nullptr;
      rnp_op_verify_t op = nullptr;
      rnp_input_from_memory(&data, reinterpret_cast<const uint8_t*>(digest.data()), digest.size(),
                            false);
      rnp_input_from_memory(&sig, reinterpret_cast<const uint8_t*>(signature.data()),
                            signature.size(), false);
      const bool good = rnp_op_verify_detached_create(&op, ffi, data, sig) == RNP_SUCCESS &&
                        rnp_op_verify_execute(op) == RNP_SUCCESS;
      rnp_op_verify_destroy(op);
      rnp_input_destroy(sig);
      rnp_input_destroy(data);
      if (!good) {
        std::fprintf(stderr, "the signature did not verify\n");
        return 1;
      }
    }
    count->fetch_add(1, std::memory_order_relaxed);
    next.tv_sec += interval;
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
    }
  }
}
