#include "hostinfo/hardware_id.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "base/result.hpp"
#include "base/unique_fd.hpp"
#include "logging/logger.hpp"

extern char** environ;

namespace rovuduv::hostinfo {
namespace {

constexpr char kHwIdError[] = "cannot retrieve system uuid: {}\n";

// A child started by Spawn whose output has not been collected yet.
struct Running {
  pid_t pid = -1;
  UniqueFd out;  // read end of the child's standard output
};

// Starts argv[0] from the search path with the agent's environment, no input, its standard
// output into a pipe and its standard error discarded.
Result<Running> Spawn(const char* const argv[]) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return MakeError(fmt::format("pipe: {}", ErrnoText(errno)));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // No input; output into the pipe; the command's complaints are not the agent's output.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  pid_t pid = 0;
  const int rc =
      ::posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return MakeError(fmt::format("exec: \"{}\": {}", argv[0], ErrnoText(rc)));
  }
  return Running{pid, UniqueFd(pipefd[0])};
}

// Reads the child's whole output and waits for it; returns the output when it exited with 0.
Result<std::string> Collect(Running& child) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child.out.get(), buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  child.out.reset();

  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0) {
    if (errno != EINTR) return MakeError(fmt::format("wait: {}", ErrnoText(errno)));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return out;
    return MakeError(fmt::format("exit status {}", WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return MakeError(fmt::format("signal: {}{}", SignalText(WTERMSIG(status)),
                                 WCOREDUMP(status) ? " (core dumped)" : ""));
  }
  return MakeError("unexpected wait status");
}

constexpr const char* kHwIdArgv[] = {"sudo", "dmidecode", "-s", "system-uuid", nullptr};

// The run that startHwId began and getHwId has not collected yet: its child, or the error
// of starting it. Touched by the main thread only, before the agent starts any other thread.
std::optional<Result<Running>>& Early() {
  static std::optional<Result<Running>> early;
  return early;
}

}  // namespace

void startHwId() {
  if (!Early()) Early() = Spawn(kHwIdArgv);
}

std::string getHwId() {
  Result<Running> child = Early() ? std::move(*Early()) : Spawn(kHwIdArgv);
  Early().reset();
  Result<std::string> out = child.ok() ? Collect(*child) : Result<std::string>(child.error());
  if (!out.ok()) {
    logging::Kodo().Error.Printf(kHwIdError, out.message());
    return "";
  }
  return std::move(out).value();
}

}  // namespace rovuduv::hostinfo
