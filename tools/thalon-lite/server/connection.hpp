#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <string>

#include <httplib.h>

#include "base/result.hpp"

namespace thalonlite::server {

using SteadyTime = std::chrono::steady_clock::time_point;

// One accepted connection, plain or TLS, as the HTTP library reads and writes it. Every read
// ends at the read deadline and every write at the write deadline, however slowly the peer
// sends or takes bytes: a wait for the socket never outlasts them. Used by one thread.
class Connection : public httplib::Stream {
 public:
  // `fd` is made non-blocking; `ssl` (owned, may be null for plain HTTP) is bound to it. The
  // socket itself stays the caller's to close.
  Connection(int fd, SSL* ssl);
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // TLS only: the handshake, until `deadline`. The error says why it failed.
  rovuduv::Status Handshake(SteadyTime deadline);
  // Waits until the peer sends something or closes; false when `until` passes first.
  bool WaitReadable(SteadyTime until) const;
  // Sends a TLS close notification when there is a session, without waiting for the peer.
  void Close();

  void SetDeadlines(SteadyTime read, SteadyTime write) {
    read_deadline_ = read;
    write_deadline_ = write;
  }
  void SetReadDeadline(SteadyTime read) { read_deadline_ = read; }
  SSL* ssl() const { return ssl_; }

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  // Waits for `events` until `deadline`; false when it passes or the socket fails.
  bool wait(short events, SteadyTime deadline) const;

  int fd_;
  SSL* ssl_;
  SteadyTime read_deadline_{};
  SteadyTime write_deadline_{};
};

}  // namespace thalonlite::server
