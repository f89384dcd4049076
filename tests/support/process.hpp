#pragma once

// Programs under test started as real processes: the built agent, thalon-lite, tools.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rovuduv::testing {

// This process's environment without what would steer the programs under test (KESTOR_*,
// KODO_*, THALON_LITE_*, PATH, proxies, profiler switches, a service manager's sockets and
// journal stream).
std::vector<std::string> CleanEnvironment();

// A program started in a process group of its own, its standard input from /dev/null and its
// standard output and error appended to a file. The destructor kills the whole group and
// reaps the process: nothing outlives a test.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env, const std::string& cwd,
                                        const std::string& log_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the process ended by itself (-signal when a signal ended it).
  std::optional<int> Status();
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Signals the whole group and waits for the process.
  void Stop(int signal);

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  std::optional<int> status_;
};

struct RunResult {
  int status = -1;
  std::string output;  // standard output and error together
};

// Runs a program to its end (at most `limit`).
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& cwd,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// The whole file, or the empty text when it cannot be read.
std::string ReadText(const std::string& path);

// Polls `done` every `every` until it holds or `limit` passed; returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(100));

// How to start `rovuduv launch` for a test: the configuration root is also the working
// folder, `bin` comes first on the search path (the stand-in package tool lives there).
struct AgentLaunch {
  std::string cfgRoot;
  std::string home;  // KESTOR_HOME; the configuration root when empty
  std::string bin;
  std::vector<std::string> flags;  // after "launch"
  std::vector<std::string> env;    // added to the clean environment
  std::string logPath;
};

// Starts the agent built in `buildDir`; null when it could not be started.
std::unique_ptr<Process> StartAgent(const std::string& buildDir, const AgentLaunch& launch);

}  // namespace rovuduv::testing
