#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.hpp"

namespace thalonlite::admin {

using rovuduv::Result;
using rovuduv::Status;

// Requests and replies are one JSON text each; a request is at most this long.
inline constexpr size_t kMaxRequest = 1 << 20;

// The admin endpoint: a Unix stream socket that only its owner and root may use (mode 0600,
// and every peer's user id is checked). One request per connection: the client writes it and
// shuts its side down, the server answers and closes.
class AdminServer {
 public:
  using Handler = std::function<std::string(const std::string& request)>;

  // Binds `path` (removing a stale socket left by a killed server) and starts serving.
  static Result<std::unique_ptr<AdminServer>> Start(const std::string& path, Handler handler);
  ~AdminServer();  // stops serving and removes the socket

 private:
  AdminServer(std::string path, int fd, Handler handler);
  void serve(std::stop_token stop);
  void answer(int client);

  std::string path_;
  int fd_;
  Handler handler_;
  std::jthread thread_;
};

// Sends one request to the server at `path` and returns its reply.
Result<std::string> Call(const std::string& path, const std::string& request);

}  // namespace thalonlite::admin
