#include "pkgtool/runner.hpp"
#include "base/errno_text.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/unique_fd.hpp"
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
  UniqueFd read;
  UniqueFd write;
};

// A pipe whose ends are closed on exec; `what` names it in the error.
Status MakePipe(Pipe& pipe, std::string_view what) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Error{fmt::format("failed creating command {}: {}", what, ErrnoText(errno))};
  }
  pipe.read.reset(fds[0]);
  pipe.write.reset(fds[1]);
  return Status::Ok();
}

// Writes `value` whole to `fd`, retrying after interruptions. Async-signal-safe.
void WriteInt(int fd, int value) {
  while (::write(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// The decimal digits of `n` appended at `at`. Async-signal-safe.
char* AppendNumber(char* at, long n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (k > 0) *at++ = digits[--k];
  return at;
}

// Sends SIGKILL to every child of this (single-threaded) process and to the process group
// each leads; returns false when the list of children cannot be read. Only children are
// signalled: an unreaped child keeps its number, so no other process can be hit by mistake.
// Async-signal-safe: it runs in the reaper, a fork of the threaded agent.
bool KillChildren() {
  char path[64] = "/proc/self/task/";
  char* end = AppendNumber(path + 16, ::getpid());
  const char kTail[] = "/children";
  for (const char* c = kTail; *c != '\0'; ++c) *end++ = *c;
  *end = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  long pid = 0;
  bool inNumber = false;
  auto kill = [](long child) {
    ::kill(static_cast<pid_t>(-child), SIGKILL);
    ::kill(static_cast<pid_t>(child), SIGKILL);
  };
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        pid = pid * 10 + (buf[i] - '0');
        inNumber = true;
      } else {
        if (inNumber && pid > 0) kill(pid);
        pid = 0;
        inNumber = false;
      }
    }
  }
  if (inNumber && pid > 0) kill(pid);
  ::close(fd);
  return true;
}

// Ends the tool's process group and every process the reaper has or adopts, and reaps them
// all. Records the tool's wait status when it is reaped here.
void EndAll(pid_t tool, bool& toolDone, int& toolStatus) {
  ::kill(-tool, SIGKILL);
  while (true) {
    // A killed process's children are adopted by the reaper as it dies: they are found on
    // the next round.
    const bool listed = KillChildren();
    int st = 0;
    const pid_t w = ::waitpid(-1, &st, listed ? 0 : WNOHANG);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;  // none left (or, without the list, none ended yet)
    if (w == tool && !toolDone) {
      toolDone = true;
      toolStatus = st;
    }
  }
}

// The reaper: the parent of the tool and the adoptive parent (subreaper) of everything the
// tool starts. It waits for the tool; when the tool ends, or when the agent's thread that
// started it ends (its parent-death signal, SIGTERM), or when it is asked with SIGTERM,
// SIGINT, SIGHUP or SIGQUIT, it kills the tool's group and every process it has adopted,
// reaps them all, writes the tool's raw wait status to `statusFd` (when the tool was
// reaped) and exits. All signals stay blocked in it and are taken with sigwaitinfo, so no
// handler of the agent ever runs here. Async-signal-safe calls only. Never returns.
[[noreturn]] void Reap(pid_t tool, int statusFd) {
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&wanted, sig);
  bool toolDone = false;
  int toolStatus = 0;
  while (!toolDone) {
    int st = 0;
    pid_t w;
    while ((w = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (w == tool) {
        toolDone = true;
        toolStatus = st;
      }
    }
    if (toolDone || (w < 0 && errno == ECHILD)) break;
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig > 0 && sig != SIGCHLD) break;
  }
  EndAll(tool, toolDone, toolStatus);
  if (!toolDone) ::_exit(1);
  // The report is the exact status; the reaper's own end tells the same, since the agent
  // takes it for the tool's when no report can be read.
  WriteInt(statusFd, toolStatus);
  ExitLike(toolStatus);
}

// The tool's side of the fork in the reaper: its own process group, SIGKILL when the reaper
// ends, default signal dispositions, the prepared descriptors, then exec. Reports a failure
// to start through `report`. Async-signal-safe calls only. Never returns.
[[noreturn]] void ExecTool(const char* program, char* const* argv, char* const* envp,
                           const char* chdirTo, const Pipe& out, const Pipe& err, int report,
                           pid_t reaper) {
  int e = 0;
  if (::setpgid(0, 0) != 0) e = errno;
  if (e == 0 && ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) e = errno;
  if (e == 0 && ::getppid() != reaper) ::_exit(127);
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
  if (e == 0 && ::dup2(out.write.get(), STDOUT_FILENO) < 0) e = errno;
  if (e == 0 && ::dup2(err.write.get(), STDERR_FILENO) < 0) e = errno;
  // Descriptors that other threads opened without close-on-exec stay out of the tool.
  if (e == 0 && report > STDERR_FILENO + 1) {
    ::close_range(STDERR_FILENO + 1, static_cast<unsigned>(report) - 1, 0);
  }
  if (e == 0) ::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);
  if (e == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    e = errno;
  }
  WriteInt(report, e);
  ::_exit(127);
}

// Starts `program` with the prepared descriptors under a reaper (see Reap); returns the errno
// of a failed start. `pid` receives the reaper's process ID and `statusFd` the descriptor
// from which the tool's raw wait status is read once the reaper has ended. The reaper gets
// SIGTERM when the thread that forked it ends: the worker's thread, which lives as long as
// the agent, so a killed agent takes the tool and all it started with it. Everything the
// children need is made before fork: the agent has threads, so they only make
// async-signal-safe calls.
int Spawn(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& envEntries, const std::string& dir, const Pipe& out,
          const Pipe& err, pid_t& pid, int& statusFd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envEntries.size() + 1);
  for (const std::string& e : envEntries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* chdirTo = dir.empty() ? nullptr : dir.c_str();

  // The children report a failed start through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // The reaper passes the tool's wait status through this one.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return e;
  }
  const pid_t parent = ::getpid();
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  // No signal handler of the agent may run in the children; the reaper keeps them blocked.
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    ::close(status[0]);
    int e = 0;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) e = errno;
    if (e == 0 && ::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) e = errno;
    // A parent gone already is caught here; one that goes later sends the signal.
    if (e == 0 && ::getppid() != parent) ::_exit(127);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    if (e == 0 && ::sigaction(SIGCHLD, &dfl, nullptr) != 0) e = errno;
    if (e != 0) {
      WriteInt(report[1], e);
      ::_exit(127);
    }
    // Told apart from the agent in process listings (its command line stays the agent's).
    ::prctl(PR_SET_NAME, "rovuduv-reaper");
    const pid_t reaper = ::getpid();
    const pid_t tool = ::fork();
    if (tool == 0) {
      ::close(status[1]);
      ExecTool(program.c_str(), argv.data(), envp.data(), chdirTo, out, err, report[1], reaper);
    }
    if (tool < 0) {
      WriteInt(report[1], errno);
      ::_exit(127);
    }
    // Also set here, so the group exists whichever of the two runs first.
    ::setpgid(tool, tool);
    // The reaper keeps only the status pipe: the output pipes must end with the tool.
    if (status[1] > 0) ::close_range(0, static_cast<unsigned>(status[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(status[1]) + 1, ~0U, 0);
    Reap(tool, status[1]);
  }
  const int forkErr = pid < 0 ? errno : 0;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(report[1]);
  ::close(status[1]);
  if (pid < 0) {
    ::close(report[0]);
    ::close(status[0]);
    return forkErr;
  }
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(report[0], &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int ignored = 0;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    ::close(status[0]);
    return childErr != 0 ? childErr : EIO;
  }
  statusFd = status[0];
  return 0;
}

// Asks the reaper to end the tool and everything it started.
void StopReaper(pid_t reaper) { ::kill(reaper, SIGTERM); }

// The tool's raw wait status as the reaper `pid` reports it through `statusFd` (closed
// here). Without a report (the reaper itself was killed) the reaper's own status stands for
// it. Returns -1 with errno set when waiting failed.
pid_t WaitTool(pid_t pid, int statusFd, int& status) {
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited >= 0) {
    int reported = 0;
    ssize_t n;
    while ((n = ::read(statusFd, &reported, sizeof reported)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof reported)) status = reported;
  }
  const int e = errno;
  ::close(statusFd);
  errno = e;
  return waited;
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

// The folder the tool is to start in, checked before anything is started.
Status CheckWorkingFolder(const std::string& dir) {
  if (dir.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return Error{fmt::format("cannot use working folder '{}': {}", dir, ErrnoText(errno))};
  }
  if (!S_ISDIR(st.st_mode)) {
    return Error{fmt::format("cannot use working folder '{}': not a folder", dir)};
  }
  return Status::Ok();
}

// Relays the started tool's two streams into their captures until both end. Fails only
// when a relay thread cannot be started; the tool is then stopped.
Status RelayOutput(std::string_view name, pid_t reaper, int statusFd, Pipe& out, Pipe& err,
                   Capture& outCapture, Capture& errCapture,
                   const std::vector<std::string>& secrets) {
  // Each relay owns its capture until joined; the captures are read only after both joins.
  std::thread outRelay;
  std::thread errRelay;
  try {
    outRelay = std::thread([&] { printOut(out.read.get(), outCapture, false, secrets); });
    errRelay = std::thread([&] { printOut(err.read.get(), errCapture, true, secrets); });
  } catch (const std::system_error& e) {
    StopReaper(reaper);
    if (outRelay.joinable()) outRelay.join();
    int ignored = 0;
    WaitTool(reaper, statusFd, ignored);
    return Error{fmt::format("cannot relay the output of '{}': {}", name, e.what())};
  }
  // Both streams end when the tool (and anything that inherited them) has closed them.
  outRelay.join();
  errRelay.join();
  return Status::Ok();
}

// How a tool's run ended, in the terms callers and the debug lines use.
struct Ended {
  std::string_view name;
  std::string_view shown;  // the command line as shown, secrets masked
  pid_t waited;            // what waiting for the tool returned
  int waitErrno;           // errno when waiting failed
  int status;              // the raw wait status
  int writeError;          // a failure to keep the standard output, or 0
};

// `outText` is moved into the outcome only after `debugOutput` (which may read it) has run.
ExeOutput Outcome(const Ended& end, std::string&& outText, const std::string& errText,
                  const std::vector<std::string>& secrets,
                  const std::function<std::string()>& debugOutput) {
  if (end.waited < 0) {
    const std::string why =
        fmt::format("cannot wait for '{}': {}", end.name, ErrnoText(end.waitErrno));
    if (logging::KodoDebugEnabled()) {
      logging::KodoDebugf("stdout='{}'", debugOutput());
      logging::KodoDebugf("tessel runner exec error: '{}' - stderr='{}'", why, errText);
    }
    return {std::move(outText), Error{MaskAll(why, secrets)}};
  }
  const int status = end.status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (logging::KodoDebugEnabled()) {
      logging::KodoDebugf("tessel runner exec successful, stdout='{}'", debugOutput());
    }
    if (end.writeError != 0) {
      return {std::move(outText), Error{fmt::format("cannot keep the output of '{}': {}", end.name,
                                                    ErrnoText(end.writeError))}};
    }
    return {std::move(outText), Status::Ok()};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string description = ExitDescription(status);
  if (end.writeError != 0) {
    // The run's own failure is what it returns; that its output was cut short (a full disk)
    // is said here, else the job's log would be missing without a word.
    logging::Kodo().Error.Printf("cannot keep the output of '{}': {}", end.name,
                                 ErrnoText(end.writeError));
  }
  if (logging::KodoDebugEnabled()) {
    logging::KodoDebugf("stdout='{}'", debugOutput());
    logging::KodoDebugf("tessel runner exec error: '{}' - stderr='{}'", description, errText);
    logging::KodoDebugf("tessel runner exec error from os.Exit == {}: '{}'", code, "");
    logging::KodoDebugf("WaitStatus = {}", status);
  }
  return {std::move(outText), Error{fmt::format("run command failed: '{}'- {} - {} ({})", end.shown,
                                                errText, description, exitMsg(code))}};
}

}  // namespace

ExeOutput ExeArgs(std::string_view shown, const std::vector<std::string>& words,
                  const std::string& dir, const Configuration& env, const ExeOptions& options) {
  if (words.empty()) return {"", Error{"no command provided"}};
  const std::vector<std::string> secrets = SecretList(options.secrets);
  const std::string& name = words.front();
  auto program = FindProgram(name);
  if (!program.ok()) return {"", Error{MaskAll(program.message(), secrets)}};
  if (Status st = CheckWorkingFolder(dir); !st.ok()) return {"", st};
  Pipe out, err;
  if (Status st = MakePipe(out, "stdoutpipe"); !st.ok()) return {"", st};
  if (Status st = MakePipe(err, "stderrpipe"); !st.ok()) return {"", st};

  pid_t pid = -1;
  int statusFd = -1;
  const int rc = Spawn(*program, words, env.Slice(), dir, out, err, pid, statusFd);
  // The tool holds its own copies of the write ends; ours must go so the relays see the end.
  out.write.reset();
  err.write.reset();
  if (rc != 0) {
    return {"", Error{MaskAll(fmt::format("cannot start '{}': {}", name, ErrnoText(rc)), secrets)}};
  }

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
  if (Status st = RelayOutput(name, pid, statusFd, out, err, outCapture, errCapture, secrets);
      !st.ok()) {
    return {"", st};
  }
  out.read.reset();
  err.read.reset();

  Ended end{name, "", 0, 0, 0, outCapture.writeError};
  end.waited = WaitTool(pid, statusFd, end.status);
  end.waitErrno = errno;
  const std::string shownMasked = MaskAll(shown, secrets);
  end.shown = shownMasked;
  // The debug lines show the output; with a capture descriptor it is read back only for them.
  auto debugOutput = [&]() -> std::string {
    if (outCapture.text != nullptr) return outText;
    return CapturedText(options.captureFd, captureStart, outCapture.written);
  };
  return Outcome(end, std::move(outText), errText, secrets, debugOutput);
}

void ExitLike(int waitStatus) {
  if (WIFEXITED(waitStatus)) ::_exit(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    const int sig = WTERMSIG(waitStatus);
    const struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::kill(::getpid(), sig);
  }
  // A signal whose default is not to end the process, or a status that is neither.
  ::_exit(127);
}

}  // namespace rovuduv::pkgtool
