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
#include "testing/as_nobody.hpp"
#include "testing/env.hpp"
#include "testing/fake_clock.hpp"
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

using ::rovuduv::testing::AsNobody;
using ::rovuduv::testing::kNobody;
using FakeClock = ::rovuduv::testing::FakeClock;

using ScopedEnv = ::rovuduv::testing::ScopedEnv;
using FaultyFileSystem = ::rovuduv::testing::FaultyFileSystem;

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
