#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace rovuduv::testing {

// A stand-in for the service manager's notification socket: a Unix datagram socket in a
// temporary folder, whose path is what NOTIFY_SOCKET names, or (`Abstract`) one with a name
// in the abstract namespace, which NOTIFY_SOCKET names with a leading '@'. A message sent to
// it waits in its queue, so whether something was sent is known as soon as the sender returns.
class NotifySocket {
 public:
  struct Abstract {};

  NotifySocket() : path_(dir_ / "notify.sock") {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    Bind(addr, sizeof(addr));
  }
  explicit NotifySocket(Abstract) : path_("@rovuduv-test-notify-" + std::to_string(::getpid())) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The name's bytes after a zero byte, exactly as long as the name: no terminator.
    std::memcpy(addr.sun_path + 1, path_.data() + 1, path_.size() - 1);
    Bind(addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size()));
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // What NOTIFY_SOCKET names.
  const std::string& path() const { return path_; }

  // The next message, waiting up to `wait` for one to arrive.
  std::optional<std::string> Receive(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

  // Every message that has arrived by now, without waiting.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto m = Receive(std::chrono::milliseconds(0))) out.push_back(*m);
    return out;
  }

 private:
  void Bind(const sockaddr_un& addr, socklen_t length) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace rovuduv::testing
