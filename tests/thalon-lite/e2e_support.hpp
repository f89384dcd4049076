#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace thalonlite::e2e {

// The build tree that holds rovuduv and thalon-lite, and the source tree.
std::string BuildDir();
std::string SourceDir();

// This process's environment without what would steer the programs under test (KESTOR_*,
// KODO_*, THALON_LITE_HOME, PATH, proxies, profiler switches).
std::vector<std::string> CleanEnvironment();

// A program started in a process group of its own, its standard output and error going to
// a file. The destructor kills the whole group and reaps the process: nothing outlives a test.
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

std::string ReadText(const std::string& path);

// Polls `done` every 100 ms until it holds or `limit` passed; returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace thalonlite::e2e
