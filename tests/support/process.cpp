/*
 * Runs programs for tests as child processes and collects their exit status and output. Start
 * forks the child and hands back a Process, whose Status, WaitExit and Stop share status_: it is
 * filled when waitpid reaps the child and is the answer from then on. RunProgram and StartAgent
 * build on Start, and waits with a limit poll through WaitUntil.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace rovuduv::testing {

std::vector<std::string> CleanEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool drop = false;
    // A prefix ending in "=" matches one variable: "PATH=" drops PATH=/bin but keeps PATHEXT=x,
    // while "KODO_" drops every name that begins with it.
    for (const char* prefix :
         {"KESTOR_", "KODO_", "THALON_LITE_", "PATH=", "CPUPROFILE", "HEAPPROFILE", "http_proxy",
          "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy",
          "NOTIFY_SOCKET=", "WATCHDOG_", "BOTAN_", "JOURNAL_STREAM="}) {
      drop = drop || entry.rfind(prefix, 0) == 0;
    }
    if (!drop) env.push_back(entry);
  }
  return env;
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, const std::string& cwd,
                                        const std::string& log_path) {
  // Everything the child uses is made before fork: the parent has threads, so the child
  // calls only async-signal-safe functions until exec.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return nullptr;
  // execve takes pointers to writable text, so these copies back argp and envp and must not change
  // until the child has called it.
  std::vector<std::string> args = argv, vars = env;
  std::vector<char*> argp, envp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A failed chdir or execve shows up only as exit status 120 or 122, since Start has already
    // returned a Process by then.
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    ::dup2(devnull, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(122);
  }
  ::close(log);
  ::close(devnull);
  if (pid < 0) return nullptr;
  ::setpgid(pid, pid);  // also here, so a signal sent at once reaches the group
  return std::unique_ptr<Process>(new Process(pid));
}

Process::~Process() { Stop(SIGKILL); }

std::optional<int> Process::Status() {
  // A reaped child cannot be waited for again, so the stored status is returned without another
  // waitpid.
  if (status_) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // An exit with code 3 gives 3; death by SIGKILL gives -9.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    ::kill(-pid_, SIGKILL);  // whatever the program left running in its group
  }
  return status_;
}

std::optional<int> Process::WaitExit(std::chrono::milliseconds limit) {
  // On time-out the result is empty and the child keeps running.
  WaitUntil([&] { return Status().has_value(); }, limit, std::chrono::milliseconds(20));
  return status_;
}

void Process::Stop(int signal) {
  if (status_) return;
  ::kill(-pid_, signal);
  // Signals other than SIGKILL leave ten seconds to end. If WaitExit reaps the child meanwhile,
  // status_ is set and the blocking waitpid below is skipped.
  if (signal != SIGKILL && !WaitExit(std::chrono::seconds(10))) ::kill(-pid_, SIGKILL);
  int st = 0;
  if (!status_ && ::waitpid(pid_, &st, 0) == pid_) {
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  }
  ::kill(-pid_, SIGKILL);
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& cwd, std::chrono::milliseconds limit) {
  char pattern[] = "/tmp/rovuduv-run-XXXXXX";
  const int fd = ::mkstemp(pattern);
  if (fd < 0) return {};
  ::close(fd);
  RunResult out;
  {
    // The block ends p's life, and with it the process group, before the output is read.
    auto p = Process::Start(argv, env, cwd, pattern);
    if (p) {
      auto st = p->WaitExit(limit);
      // -1000 means the limit passed; a program that could not be started leaves the default -1.
      out.status = st.value_or(-1000);
    }
  }
  out.output = ReadText(pattern);
  ::unlink(pattern);
  return out;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // Checked after `done`, so even a zero limit asks once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

std::unique_ptr<Process> StartAgent(const std::string& buildDir, const AgentLaunch& launch) {
  std::vector<std::string> argv = {buildDir + "/rovuduv", "launch"};
  argv.insert(argv.end(), launch.flags.begin(), launch.flags.end());
  std::vector<std::string> env = CleanEnvironment();
  env.push_back("KESTOR_CFG_PATH=" + launch.cfgRoot);
  env.push_back("KESTOR_HOME=" + (launch.home.empty() ? launch.cfgRoot : launch.home));
  env.push_back("PATH=" + launch.bin + ":/usr/bin:/bin");
  env.insert(env.end(), launch.env.begin(), launch.env.end());
  return Process::Start(argv, env, launch.cfgRoot, launch.logPath);
}

}  // namespace rovuduv::testing
