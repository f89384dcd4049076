#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace rovuduv::testing {

// The state letter of process `pid` from /proc (R, S, D, Z, ...), or 0 when it is gone. A
// process may end between the open and the read (the read then fails with ESRCH): that is
// "gone" too.
inline char ProcessState(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  // The command name in parentheses may itself hold ')': the state follows the last one.
  const char* close = std::strrchr(text, ')');
  return close == nullptr || close + 2 >= text + n ? 0 : close[2];
}

// Whether process `pid` has ended (gone, or a zombie not yet reaped).
inline bool Gone(pid_t pid) {
  const char state = ProcessState(pid);
  return state == 0 || state == 'Z';
}

}  // namespace rovuduv::testing
