#pragma once

#include <httplib.h>

#include <atomic>

namespace rovuduv::testing {

// An HTTP server that sends each reply with one write: status line, headers and body leave
// in a single send(), as a control plane that buffers its small replies does. The library's
// own connection loop writes the head and the body with two sends, so a client reading a
// small reply wakes twice for it. Routing, handlers and reply bytes are the library's; only
// the connection loop and its socket stream are replaced. Connections are kept alive as the
// library does (its keep-alive count and time-out), with one wait for the next request
// instead of the library's polling every few milliseconds.
class OneWriteServer : public httplib::Server {
 public:
  OneWriteServer();
  ~OneWriteServer() override;

  // Stops listening and ends the waits of idle kept-alive connections at once; call it
  // instead of stop().
  void Shutdown();

  // Serves requests on the connected socket `sock` until the peer closes it, the keep-alive
  // count or time-out ends it, or Shutdown; then closes it. What the library's listener calls
  // for each accepted connection; open for tests, which may hand it one end of a socket pair.
  bool Serve(int sock);

 private:
  bool process_and_close_socket(int sock) override { return Serve(sock); }

  std::atomic<bool> down_{false};
  int wake_[2] = {-1, -1};  // a pipe: Shutdown writes to [1], idle connections wait on [0]
};

}  // namespace rovuduv::testing
