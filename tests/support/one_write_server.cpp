#include "support/one_write_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace rovuduv::testing {
namespace {

// Waits until `fd` is ready for `events` or `ms` milliseconds have passed (-1: no limit).
bool WaitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  while (true) {
    const int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

int Millis(time_t sec, time_t usec) { return static_cast<int>(sec * 1000 + usec / 1000); }

// "1.2.3.4" and the port of a socket address; nothing for other families (a socket pair).
void IpAndPort(const sockaddr_storage& addr, std::string& ip, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(addr);
    if (::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(a.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(addr);
    if (::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text) != nullptr) ip = text;
    port = ntohs(a.sin6_port);
  }
}

// The socket stream of one connection. What the library writes is held until flush(), so a
// reply leaves in one send; a read that must wait for the peer first sends what is held (an
// interim "100 Continue").
class OneWriteStream final : public httplib::Stream {
 public:
  OneWriteStream(int sock, int readMs, int writeMs)
      : sock_(sock), readMs_(readMs), writeMs_(writeMs) {}

  bool is_readable() const override { return pos_ < in_.size() || WaitFor(sock_, POLLIN, readMs_); }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, writeMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == in_.size()) {
      if (!flush()) return -1;
      in_.resize(kReadBuffer);
      pos_ = 0;
      const ssize_t n = Receive(in_.data(), in_.size());
      in_.resize(n > 0 ? static_cast<size_t>(n) : 0);
      if (n <= 0) return n;
    }
    const size_t k = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, k);
    pos_ += k;
    return static_cast<ssize_t>(k);
  }

  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    if (out_.size() >= kFlushAt && !flush()) return -1;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      IpAndPort(addr, ip, port);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      IpAndPort(addr, ip, port);
    }
  }
  int socket() const override { return sock_; }

  // Sends what was written, whole; false when the peer cannot take it.
  bool flush() {
    size_t sent = 0;
    while (sent < out_.size()) {
      const ssize_t n = ::send(sock_, out_.data() + sent, out_.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                 WaitFor(sock_, POLLOUT, writeMs_)) {
        continue;
      } else {
        out_.clear();
        return false;
      }
    }
    out_.clear();
    return true;
  }

 private:
  static constexpr size_t kReadBuffer = 16 * 1024;
  // A large reply goes out in parts of about this size.
  static constexpr size_t kFlushAt = 1 << 20;

  // One receive within the read time-out: the byte count, 0 at the end, -1 on failure.
  ssize_t Receive(char* buf, size_t size) const {
    while (true) {
      const ssize_t n = ::recv(sock_, buf, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(sock_, POLLIN, readMs_)) {
        return -1;
      }
    }
  }

  const int sock_;
  const int readMs_;
  const int writeMs_;
  std::string in_;
  size_t pos_ = 0;
  std::string out_;
};

}  // namespace

OneWriteServer::OneWriteServer() {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

OneWriteServer::~OneWriteServer() {
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void OneWriteServer::Shutdown() {
  down_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    // The pipe stays readable from now on, which is all the waits look at.
    (void)!::write(wake_[1], &byte, 1);
  }
  stop();
}

bool OneWriteServer::Serve(int sock) {
  const int readMs = Millis(read_timeout_sec_, read_timeout_usec_);
  const int writeMs = Millis(write_timeout_sec_, write_timeout_usec_);
  const int keepAliveMs = Millis(keep_alive_timeout_sec_, 0);
  bool ret = false;
  for (size_t count = keep_alive_max_count_; count > 0 && !down_; --count) {
    // The next request, the keep-alive time-out or Shutdown, whichever comes first.
    pollfd p[2] = {{sock, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int n = 0;
    do {
      n = ::poll(p, wake_[0] >= 0 ? 2 : 1, keepAliveMs);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || p[0].revents == 0 || down_) break;
    // A stream per request, as the library has it: bytes read past the end of a request
    // (the rest of a request it refused) are dropped with it.
    OneWriteStream strm(sock, readMs, writeMs);
    bool closed = false;
    ret = process_request(strm, count == 1, closed, nullptr);
    if (!strm.flush()) ret = false;
    if (!ret || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace rovuduv::testing
