#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "jobs/cmd_info.hpp"
#include "jobs/syslog_writer.hpp"
#include "logging/capture.hpp"
#include "testing/env.hpp"
#include "testing/faulty_file_system.hpp"
#include "testing/temp_dir.hpp"

namespace rovuduv::jobs::testing {

using TempDir = ::rovuduv::testing::TempDir;

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool FileExists(const std::string& path) { return std::filesystem::exists(path); }

// Sets a file's modification time to `secs` seconds and `nanos` nanoseconds after 1970.
inline void SetMtime(const std::string& path, long secs, long nanos = 0) {
  struct timespec times[2] = {{secs, nanos}, {secs, nanos}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// Collects the log lines written while it is installed.
class CaptureSink : public logging::ScopedCapture {
 public:
  std::string out() const { return Out(); }
  std::string err() const { return Err(); }
  std::string all() const { return Out() + Err(); }
};

// Records the system-log lines instead of sending them.
class FakeSyslog : public SyslogWriter {
 public:
  void Err(std::string_view message) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// A clock whose Now is set by the test and whose SleepFor records the wait. In blocking mode
// SleepFor waits until the loop is asked to stop, so a worker thread parks at its first
// pause instead of spinning.
class FakeClock : public Clock {
 public:
  explicit FakeClock(bool blocking = false) : blocking_(blocking) {}

  std::chrono::system_clock::time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    std::unique_lock lock(mu_);
    sleeps_.push_back(d);
    cv_.notify_all();
    if (onSleep_) onSleep_(sleeps_.size());
    if (onSleepFor_) onSleepFor_(d);
    if (sleeps_.size() == stopAt_) return false;
    if (!blocking_) return true;
    std::condition_variable_any wake;
    wake.wait(lock, stop, [] { return false; });
    return false;
  }

  // Called with the number of sleeps so far at each sleep (a fault that mends itself).
  void OnSleep(std::function<void(size_t)> fn) {
    std::lock_guard lock(mu_);
    onSleep_ = std::move(fn);
  }
  // Called with the length of each sleep as it begins.
  void OnSleepFor(std::function<void(std::chrono::nanoseconds)> fn) {
    std::lock_guard lock(mu_);
    onSleepFor_ = std::move(fn);
  }
  // The `n`th sleep returns false at once, as when the loop is stopped (the agent ended).
  void StopAt(size_t n) {
    std::lock_guard lock(mu_);
    stopAt_ = n;
  }
  void Set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits until `n` sleeps have begun; the bound only keeps a broken test from hanging.
  bool WaitForSleeps(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return sleeps_.size() >= n; });
  }

 private:
  const bool blocking_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::chrono::system_clock::time_point now_{};               // guarded by mu_
  std::vector<std::chrono::nanoseconds> sleeps_;              // guarded by mu_
  std::function<void(size_t)> onSleep_;                       // guarded by mu_
  std::function<void(std::chrono::nanoseconds)> onSleepFor_;  // guarded by mu_
  size_t stopAt_ = 0;                                         // guarded by mu_; 0: never
};

using ScopedEnv = ::rovuduv::testing::ScopedEnv;
using FaultyFileSystem = ::rovuduv::testing::FaultyFileSystem;

// The user the tests act as when they play another local user.
inline constexpr uid_t kNobody = 65534;

// Runs `fn` in a child process as the user nobody (group nogroup); true when it returned
// true there. Needs root.
inline bool AsNobody(const std::function<bool()>& fn) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      std::_Exit(2);
    }
    std::_Exit(fn() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A job of package `package`, function "fn", whose input carries the registry credentials
// (each left out when empty).
inline CmdInfo JobWithCredentials(int64_t id, bool runtime, const std::string& user,
                                  const std::string& pass, std::string package = "pkg") {
  CmdInfo c;
  c.JobId = id;
  c.Package = std::move(package);
  c.Function = "fn";
  c.Runtime = runtime;
  c.Input.emplace();
  if (!user.empty()) c.Input->Var.push_back({"KODO_REG_USER", "", false, "", user, ""});
  if (!pass.empty()) c.Input->Secret.push_back({"KODO_REG_PASS", "", pass, false});
  return c;
}

}  // namespace rovuduv::jobs::testing
