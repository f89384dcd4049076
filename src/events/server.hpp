#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <httplib.h>

#include "base/result.hpp"
#include "events/connection.hpp"
#include "events/limits.hpp"

namespace rovuduv::events {

// The HTTP server of the event port. Each accepted connection is served on a thread of its own
// (the library's connection handler is taken over for that: it reads requests through a
// Connection), up to the connection cap; past it, and when descriptors run short, a
// connection is answered 503 at once and closed, never queued. The handlers that answer the
// requests are the library's, set by the caller; they reach the request's connection through
// Current() to read its body.
class EventServer : public httplib::Server {
 public:
  explicit EventServer(PortLimits limits);
  ~EventServer() override;

  // Sets the connection cap from the descriptor limit and binds: "listen tcp %s:%d: bind: %s"
  // when the address cannot be had. The port bound.
  Result<int> Bind(const std::string& host, int port);
  // Stops accepting and ends the open connections (tests only; the agent never stops it).
  void Stop();
  size_t cap() const { return cap_; }

  // The connection the calling thread serves, or null.
  static Connection* Current();

 private:
  class Threads;
  class Closer;
  bool process_and_close_socket(int sock) override;
  void Refuse(int sock, const std::string& text);
  void Linger(int sock);

  PortLimits limits_;
  size_t cap_ = 0;
  size_t descriptorLimit_ = 0;
  std::unique_ptr<Closer> closer_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::set<int> open_;  // guarded by mu_: sockets of served connections, closed under mu_
};

}  // namespace rovuduv::events
