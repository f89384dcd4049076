#include "pkgtool/runner.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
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

// Starts `program` with the prepared descriptors in a process group of its own, with SIGKILL
// as its parent-death signal; returns the errno of a failed start. Everything the child
// needs is made before fork: the agent has threads, so the child only makes
// async-signal-safe calls until exec.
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
  const char* chdirTo = dir.empty() ? nullptr : dir.c_str();

  // The child reports a failed start through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // No signal handler of the agent may run in the child before its dispositions are reset.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int e = 0;
    if (::setpgid(0, 0) != 0) e = errno;
    // The signal comes when the thread that forked ends: the worker's thread, which lives as
    // long as the agent. A parent gone already is caught by the check after it.
    if (e == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
    if (e == 0 && ::getppid() != parent) ::_exit(127);
    for (int sig = 1; e == 0 && sig < NSIG; ++sig) {
      if (sig == SIGKILL || sig == SIGSTOP) continue;
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for the numbers libc reserves
    }
    if (e == 0 && chdirTo != nullptr && ::chdir(chdirTo) != 0) e = errno;
    if (e == 0) {
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) e = errno;
      if (in > STDERR_FILENO) ::close(in);
    }
    if (e == 0 && ::dup2(out.write, STDOUT_FILENO) < 0) e = errno;
    if (e == 0 && ::dup2(err.write, STDERR_FILENO) < 0) e = errno;
    // Descriptors that other threads opened without close-on-exec stay out of the tool.
    if (e == 0 && report[1] > STDERR_FILENO + 1) {
      ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report[1]) - 1, 0);
    }
    if (e == 0) ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    if (e == 0) {
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      e = errno;
    }
    while (::write(report[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  const int forkErr = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return forkErr;
  }
  // Also set here, so the group exists whichever of the two runs first.
  ::setpgid(pid, pid);
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return childErr != 0 ? childErr : EIO;
  }
  return 0;
}

// Ends the tool and everything in its process group.
void KillGroup(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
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

ExeOutput ExeAsync(std::string_view cmd, const std::string& dir, const Configuration& env,
                   const ExeOptions& options) {
  if (cmd.empty()) return {"", Error{"no command provided"}};
  auto words = SplitWords(cmd);
  if (!words.ok()) return {"", words.error()};
  if (words->empty()) return {"", Error{"no command provided"}};
  // The words are expanded (and their warnings printed) before the program is looked up.
  std::vector<std::string> args{words->front()};
  {
    std::vector<std::string> rest(words->begin() + 1, words->end());
    auto expanded = MergeEnvironmentVars(rest, env);
    if (!expanded.ok()) return {"", expanded.error()};
    for (std::string& w : *expanded) args.push_back(std::move(w));
  }
  return ExeArgs(cmd, args, dir, env, options);
}

namespace {

// The text of what was captured into a descriptor from `offset` on, for the debug lines.
std::string CapturedText(int fd, off_t offset, uint64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace

ExeOutput ExeArgs(std::string_view shown, const std::vector<std::string>& words,
                  const std::string& dir, const Configuration& env, const ExeOptions& options) {
  if (words.empty()) return {"", Error{"no command provided"}};
  const std::vector<std::string> secrets = SecretList(options.secrets);
  const std::string& name = words.front();
  auto program = FindProgram(name);
  if (!program.ok()) return {"", Error{MaskAll(program.message(), secrets)}};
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
  const int rc = Spawn(*program, words, env.Slice(), dir, out, err, pid);
  // The tool holds its own copies of the write ends; ours must go so the relays see the end.
  CloseFd(out.write);
  CloseFd(err.write);
  if (rc != 0) {
    CloseFd(out.read);
    CloseFd(err.read);
    return {"", Error{MaskAll(fmt::format("cannot start '{}': {}", name, ErrnoText(rc)), secrets)}};
  }

  // Each relay owns its capture until joined; the captures are read only after both joins.
  std::string outText;
  std::string errText;
  Capture outCapture;
  off_t captureStart = 0;
  if (options.captureFd >= 0) {
    outCapture.fd = options.captureFd;
    captureStart = ::lseek(options.captureFd, 0, SEEK_CUR);
  } else {
    outCapture.text = &outText;
  }
  Capture errCapture;
  errCapture.text = &errText;
  std::thread outRelay;
  std::thread errRelay;
  try {
    outRelay = std::thread([&] { printOut(out.read, outCapture, false, secrets); });
    errRelay = std::thread([&] { printOut(err.read, errCapture, true, secrets); });
  } catch (const std::system_error& e) {
    KillGroup(pid);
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
  // The debug lines show the output; with a capture descriptor it is read back only for them.
  auto debugOutput = [&]() -> std::string {
    if (outCapture.text != nullptr) return outText;
    return CapturedText(options.captureFd, captureStart, outCapture.written);
  };
  const std::string shownMasked = MaskAll(shown, secrets);
  if (waited < 0) {
    const std::string why = fmt::format("cannot wait for '{}': {}", name, ErrnoText(errno));
    if (logging::KodoDebugEnabled()) {
      logging::KodoDebugf("stdout='{}'", debugOutput());
      logging::KodoDebugf("tessel runner exec error: '{}' - stderr='{}'", why, errText);
    }
    return {std::move(outText), Error{MaskAll(why, secrets)}};
  }

  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (logging::KodoDebugEnabled()) {
      logging::KodoDebugf("tessel runner exec successful, stdout='{}'", debugOutput());
    }
    if (outCapture.writeError != 0) {
      return {std::move(outText), Error{fmt::format("cannot keep the output of '{}': {}", name,
                                                    ErrnoText(outCapture.writeError))}};
    }
    return {std::move(outText), Status::Ok()};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string description = ExitDescription(status);
  if (outCapture.writeError != 0) {
    // The run's own failure is what it returns; that its output was cut short (a full disk)
    // is said here, else the job's log would be missing without a word.
    logging::Kodo().Error.Printf("cannot keep the output of '{}': {}", name,
                                 ErrnoText(outCapture.writeError));
  }
  if (logging::KodoDebugEnabled()) {
    logging::KodoDebugf("stdout='{}'", debugOutput());
    logging::KodoDebugf("tessel runner exec error: '{}' - stderr='{}'", description, errText);
    logging::KodoDebugf("tessel runner exec error from os.Exit == {}: '{}'", code, "");
    logging::KodoDebugf("WaitStatus = {}", status);
  }
  return {std::move(outText), Error{fmt::format("run command failed: '{}'- {} - {} ({})",
                                                shownMasked, errText, description, exitMsg(code))}};
}

}  // namespace rovuduv::pkgtool
