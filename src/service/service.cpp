#include "service/service.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/unique_fd.hpp"

namespace rovuduv::service {
namespace {

// The value of `name` as a whole decimal number, or nothing when it is unset or anything else.
template <typename T>
std::optional<T> DecimalEnv(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text + std::strlen(text);
  T value{};
  const auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// The address NOTIFY_SOCKET names: a path ("/run/systemd/notify") or, starting with '@', a
// name in the abstract namespace. False when it is unset or names neither.
bool NotifyAddress(sockaddr_un& addr, socklen_t& length) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || (name[0] != '/' && name[0] != '@')) return false;
  const size_t size = std::strlen(name);
  if (size < 2 || size > sizeof(addr.sun_path)) return false;
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name, size);
  // An abstract name starts with a zero byte and is exactly as long as given: no terminator.
  // A path is counted with its terminator when there is room for one.
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + size);
  } else {
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                                    std::min(size + 1, sizeof(addr.sun_path)));
  }
  return true;
}

}  // namespace

bool Send(std::string_view state) {
  sockaddr_un addr{};
  socklen_t length = 0;
  if (!NotifyAddress(addr, length)) return false;
  // A socket of its own for each message: any thread may send, and nothing stays open for the
  // package tool's children to inherit. The environment is kept: NOTIFY_SOCKET is read again at
  // each call, and children that inherit it are refused by the service manager
  // (NotifyAccess=main).
  const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  ssize_t sent = -1;
  do {
    sent = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                    reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(state.size());
}

bool Ready() { return Send(kReady); }

bool SetStatus(std::string_view text) {
  std::string state = "STATUS=";
  for (char c : text) state.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return Send(state);
}

std::optional<std::chrono::microseconds> WatchdogTimeout() {
  const std::optional<uint64_t> usec = DecimalEnv<uint64_t>("WATCHDOG_USEC");
  if (!usec || *usec == 0) return std::nullopt;
  // WATCHDOG_PID, when set, names the one process the watchdog is meant for: a child that
  // inherited the variables (the agent started by another service) is not it.
  if (std::getenv("WATCHDOG_PID") != nullptr) {
    const std::optional<pid_t> pid = DecimalEnv<pid_t>("WATCHDOG_PID");
    if (!pid || *pid != ::getpid()) return std::nullopt;
  }
  return std::chrono::microseconds(*usec);
}

}  // namespace rovuduv::service
