#include "pkgtool/runner.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging/logger.hpp"

namespace rovuduv::pkgtool {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Relative candidates are made absolute: the child changes into its own folder first.
std::string Absolute(const std::string& path) {
  if (path.starts_with('/')) return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// Looks `name` up on the agent's own search path (not the job environment's). A name with
// a slash is taken as a path. Empty and relative entries of the search path are skipped, as
// the start-up check of the tool skips them: they would run a program of that name from the
// working folder, which is not the tool that start-up found.
Result<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return Absolute(name);
    return Error{fmt::format("cannot start '{}': no executable file at that path", name)};
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (path != nullptr) {
    const std::size_t colon = dirs.find(':');
    const std::string dir(dirs.substr(0, colon));
    if (dir.starts_with('/')) {
      std::string candidate = dir + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Error{
      fmt::format("cannot start '{}': executable file not found on the search path", name)};
}

struct Pipe {
  int read = -1;
  int write = -1;
};

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts `program` with the prepared descriptors; returns the errno of a failed start.
int Spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& envEntries, const std::string& dir, const Pipe& out,
          const Pipe& err, pid_t& pid) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envEntries.size() + 1);
  for (const std::string& e : envEntries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  int rc = 0;
  if (!dir.empty()) rc = posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  if (rc == 0)
    rc = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  // Descriptors that other threads opened without close-on-exec stay out of the tool.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The tool starts with no blocked signals and default dispositions, whatever the agent set.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

}  // namespace

std::string exitMsg(int exitCode) {
  switch (exitCode) {
    case 1:
      return "error 1 - general error";
    case 2:
      return "error 2 - misuse of shell built-ins (check for permission or access problem)";
    case 126:
      return "error 126 - command invoked cannot execute (check for permission problem)";
    case 127:
      return "error 127 - command not found (check for typos or missing commands)";
    case 128:
      return "error 128 - invalid argument to exit (check when you are not returning something "
             "that is not integer args in the range 0 \u2013 255)";
    case 130:
      return "error 130 - script terminated by CTRL-C";
    default:
      return fmt::format("exit code {}", exitCode);
  }
}

std::string ExitDescription(int waitStatus) {
  if (WIFEXITED(waitStatus)) return fmt::format("exit status {}", WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    std::string text = "signal: " + SignalText(WTERMSIG(waitStatus));
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  return fmt::format("wait status {}", waitStatus);
}

ExeOutput ExeAsync(std::string_view cmd, const std::string& dir, const Configuration& env) {
  if (cmd.empty()) return {"", Error{"no command provided"}};
  auto words = SplitWords(cmd);
  if (!words.ok()) return {"", words.error()};
  if (words->empty()) return {"", Error{"no command provided"}};

  const std::string& name = words->front();
  auto program = FindProgram(name);
  if (!program.ok()) return {"", program.error()};
  std::vector<std::string> args{name};
  {
    std::vector<std::string> rest(words->begin() + 1, words->end());
    for (std::string& w : MergeEnvironmentVars(rest, env)) args.push_back(std::move(w));
  }
  if (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      return {"", Error{fmt::format("cannot use working folder '{}': {}", dir, ErrnoText(errno))}};
    }
    if (!S_ISDIR(st.st_mode)) {
      return {"", Error{fmt::format("cannot use working folder '{}': not a folder", dir)}};
    }
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return {"", Error{fmt::format("failed creating command stdoutpipe: {}", ErrnoText(errno))}};
  }
  Pipe out{fds[0], fds[1]};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno;
    CloseFd(out.read);
    CloseFd(out.write);
    return {"", Error{fmt::format("failed creating command stderrpipe: {}", ErrnoText(e))}};
  }
  Pipe err{fds[0], fds[1]};

  pid_t pid = -1;
  const int rc = Spawn(*program, args, env.Slice(), dir, out, err, pid);
  // The tool holds its own copies of the write ends; ours must go so the relays see the end.
  CloseFd(out.write);
  CloseFd(err.write);
  if (rc != 0) {
    CloseFd(out.read);
    CloseFd(err.read);
    return {"", Error{fmt::format("cannot start '{}': {}", name, ErrnoText(rc))}};
  }

  // Each relay owns its text until joined; the texts are read only after both joins.
  std::string outText;
  std::string errText;
  std::thread outRelay;
  std::thread errRelay;
  try {
    outRelay = std::thread(printOut, out.read, std::ref(outText), false);
    errRelay = std::thread(printOut, err.read, std::ref(errText), true);
  } catch (const std::system_error& e) {
    ::kill(pid, SIGKILL);
    if (outRelay.joinable()) outRelay.join();
    CloseFd(out.read);
    CloseFd(err.read);
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return {"", Error{fmt::format("cannot relay the output of '{}': {}", name, e.what())}};
  }
  // Both streams end when the tool (and anything that inherited them) has closed them.
  outRelay.join();
  errRelay.join();
  CloseFd(out.read);
  CloseFd(err.read);

  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited < 0) {
    const std::string why = fmt::format("cannot wait for '{}': {}", name, ErrnoText(errno));
    logging::KodoDebugf("stdout='{}'", outText);
    logging::KodoDebugf("tessel runner exec error: '{}' - stderr='{}'", why, errText);
    return {std::move(outText), Error{why}};
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    logging::KodoDebugf("tessel runner exec successful, stdout='{}'", outText);
    return {std::move(outText), Status::Ok()};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string description = ExitDescription(status);
  logging::KodoDebugf("stdout='{}'", outText);
  logging::KodoDebugf("tessel runner exec error: '{}' - stderr='{}'", description, errText);
  logging::KodoDebugf("tessel runner exec error from os.Exit == {}: '{}'", code, "");
  logging::KodoDebugf("WaitStatus = {}", status);
  return {std::move(outText), Error{fmt::format("run command failed: '{}'- {} - {} ({})", cmd,
                                                errText, description, exitMsg(code))}};
}

}  // namespace rovuduv::pkgtool
