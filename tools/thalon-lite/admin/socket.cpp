/*
 * Carries one request and one reply per connection over a Unix stream socket. The client's Call
 * sends its text and shuts down its sending side, which tells the server that the request is
 * complete; the reply ends when the server closes the connection. AdminServer::Start sets up the
 * listening socket, and a thread then serves clients one after another, checking the peer's user
 * before it calls the handler.
 */
#include "admin/socket.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace thalonlite::admin {
namespace {

using rovuduv::ErrnoText;
using rovuduv::MakeError;

Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused as well, because the copy below also takes the
  // terminating zero.
  if (path.size() >= sizeof addr.sun_path) {
    return MakeError(fmt::format("admin socket path too long: {}", path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a vanished peer an
    // error return instead of a SIGPIPE, which by default ends the process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the peer shuts its side down; false when it sends more than `limit` bytes or
// the connection fails.
bool ReadAll(int fd, std::string& out, size_t limit) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // Exactly `limit` bytes still pass. The test follows the append, so `out` may overshoot by up
    // to one buffer before this fails.
    if (out.size() > limit) return false;
  }
}

}  // namespace

Result<std::unique_ptr<AdminServer>> AdminServer::Start(const std::string& path, Handler handler) {
  auto addr = Address(path);
  if (!addr.ok()) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(fmt::format("cannot create admin socket: {}", ErrnoText(errno)));
  // The caller holds the data folder's lock, so a socket file left here is stale.
  ::unlink(path.c_str());
  // With this mask bind creates the socket file without access for group or others from the start.
  // The mask belongs to the whole process, so it is restored right after bind.
  const mode_t old = ::umask(0177);
  const int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int err = errno;
  ::umask(old);
  if (rc != 0 || ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return MakeError(fmt::format("cannot listen on admin socket {}: {}", path,
                                 ErrnoText(rc != 0 ? err : errno)));
  }
  return std::unique_ptr<AdminServer>(new AdminServer(path, fd, std::move(handler)));
}

AdminServer::AdminServer(std::string path, int fd, Handler handler)
    : path_(std::move(path)), fd_(fd), handler_(std::move(handler)) {
  // Started in the constructor body, when the members that serve uses are already initialised.
  thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

AdminServer::~AdminServer() {
  // The thread must have ended before the descriptor is closed, or it could poll a number that has
  // since been reused. Joining may take a poll interval plus the client in hand.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

void AdminServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A short poll keeps the stop request noticed without a wake-up channel.
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready <= 0) continue;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    answer(client);
    ::close(client);
  }
}

void AdminServer::answer(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The server's own user, and root, who may read the store anyway.
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != ::getuid() && cred.uid != 0)) {
    // Nothing is sent here, so the peer's Call sees an empty reply and reports "admin request
    // refused".
    return;
  }
  // A client that stalls must not hold the endpoint for long.
  timeval tv{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string request;
  // A receive timeout also ends up here, since recv then fails with an errno other than EINTR.
  if (!ReadAll(client, request, kMaxRequest)) {
    WriteAll(client, R"({"ok":false,"error":"request too large or not complete"})");
    return;
  }
  // The handler runs on the serving thread, so the next client waits until it returns.
  WriteAll(client, handler_(request));
}

Result<std::string> Call(const std::string& path, const std::string& request) {
  auto addr = Address(path);
  if (!addr.ok()) return addr.error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return MakeError(fmt::format("cannot create socket: {}", ErrnoText(errno)));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return MakeError(
        fmt::format("cannot reach thalon-lite at {} (is \"thalon-lite serve\" running?): {}", path,
                    ErrnoText(err)));
  }
  std::string reply;
  // Without the shutdown the server would keep waiting for more of the request until its
  // five-second timeout. The reply may be up to 256 << 20 = 268435456 bytes.
  const bool ok = WriteAll(fd, request) && ::shutdown(fd, SHUT_WR) == 0 &&
                  ReadAll(fd, reply, size_t{256} << 20);
  const int err = errno;
  ::close(fd);
  if (!ok) return MakeError(fmt::format("admin request failed: {}", ErrnoText(err)));
  if (reply.empty()) return MakeError("admin request refused");
  return reply;
}

}  // namespace thalonlite::admin
