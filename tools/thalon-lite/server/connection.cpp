/*
 * Gives the HTTP library a byte stream over a socket, plain or TLS, whose waits end at fixed
 * points in time. The socket is non-blocking: read(), write() and Handshake() try the operation
 * first, and when it would block they wait in poll() until the deadline and try again. Because
 * deadlines are absolute, retries and interruptions don't lengthen them. The object frees the SSL
 * session but leaves the socket open for its creator to close.
 */
#include "server/connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <fmt/format.h>

#include "server/tls.hpp"

namespace thalonlite::server {
namespace {

void AddressOf(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

}  // namespace

Connection::Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
  const int flags = ::fcntl(fd_, F_GETFL, 0);
  // On a blocking socket, recv() or SSL_accept() could sleep past the deadline.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  if (ssl_ != nullptr) SSL_set_fd(ssl_, fd_);
}

Connection::~Connection() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

bool Connection::wait(short events, SteadyTime deadline) const {
  for (;;) {
    // Recomputed each round, so a signal doesn't restart the wait; less than a whole millisecond
    // left counts as expired.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, events, 0};
    // Long waits go in slices that fit poll's int: 90 s left is polled as 60 s, then about 30 s.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n > 0) return true;  // ready, or an error or hang-up the next call reports
  }
}

bool Connection::WaitReadable(SteadyTime until) const {
  // Bytes already decrypted inside the SSL object no longer show in poll(), which could then wait
  // for nothing.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  return wait(POLLIN, until);
}

rovuduv::Status Connection::Handshake(SteadyTime deadline) {
  for (;;) {
    // SSL_get_error also looks at this thread's error queue, where an entry left by earlier work
    // could turn a plain retry into a failure.
    ERR_clear_error();
    const int rc = SSL_accept(ssl_);
    if (rc == 1) return rovuduv::Status::Ok();
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) {
        return rovuduv::MakeError("TLS handshake not completed in time");
      }
      continue;
    }
    if (err == SSL_ERROR_SYSCALL || err == SSL_ERROR_ZERO_RETURN) {
      return rovuduv::MakeError("connection closed during the TLS handshake");
    }
    return rovuduv::MakeError(fmt::format("TLS handshake failed: {}", TlsErrorText()));
  }
}

void Connection::Close() {
  // Sends the close notice without waiting for the peer's; SSL_shutdown may not be called before
  // the handshake is done.
  if (ssl_ != nullptr && SSL_is_init_finished(ssl_)) {
    ERR_clear_error();
    SSL_shutdown(ssl_);
  }
}

bool Connection::is_readable() const { return WaitReadable(read_deadline_); }

bool Connection::is_writable() const { return wait(POLLOUT, write_deadline_); }

ssize_t Connection::read(char* ptr, size_t size) {
  for (;;) {
    if (ssl_ == nullptr) {
      const ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLIN, read_deadline_)) return -1;
      continue;
    }
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, ptr, size, &got) == 1) return static_cast<ssize_t>(got);
    const int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_ZERO_RETURN) return 0;
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      // TLS may have to write before it can read on, so the wait follows what it asks for, still
      // under the read deadline.
      if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, read_deadline_)) return -1;
      continue;
    }
    return -1;
  }
}

ssize_t Connection::write(const char* ptr, size_t size) {
  for (;;) {
    if (ssl_ == nullptr) {
      // A peer that has gone must give an error here, not a SIGPIPE that could end the process.
      const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait(POLLOUT, write_deadline_)) return -1;
      continue;
    }
    ERR_clear_error();
    size_t put = 0;
    // Each retry passes the same buffer and size, as OpenSSL by default requires after a write
    // that would block.
    if (SSL_write_ex(ssl_, ptr, size, &put) == 1) return static_cast<ssize_t>(put);
    const int err = SSL_get_error(ssl_, 0);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, write_deadline_)) return -1;
      continue;
    }
    return -1;
  }
}

void Connection::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // On failure ip and port keep the caller's values.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, ip, port);
}

void Connection::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) AddressOf(addr, ip, port);
}

}  // namespace thalonlite::server
