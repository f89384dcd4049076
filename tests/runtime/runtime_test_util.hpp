#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "logging/sink.hpp"

namespace rovuduv::runtime::test {

// Records every log line while installed; restores the previous sink after.
class CaptureLog : public logging::Sink {
 public:
  CaptureLog() { previous_ = logging::SetSink(this); }
  ~CaptureLog() override { logging::SetSink(previous_); }
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  void Write(logging::Stream stream, std::string_view text) override {
    std::lock_guard lock(mu_);
    (stream == logging::Stream::Out ? out_ : err_).append(text);
  }
  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  // The lines of one stream with their "YYYY/MM/DD HH:MM:SS.uuuuuu " stamps removed.
  std::vector<std::string> Lines(logging::Stream stream) const {
    const std::string text = stream == logging::Stream::Out ? Out() : Err();
    std::vector<std::string> lines;
    size_t i = 0;
    while (i < text.size()) {
      size_t j = text.find('\n', i);
      if (j == std::string::npos) j = text.size();
      std::string line = text.substr(i, j - i);
      lines.push_back(line.size() >= 27 && line[4] == '/' ? line.substr(27) : line);
      i = j + 1;
    }
    return lines;
  }

 private:
  logging::Sink* previous_ = nullptr;
  mutable std::mutex mu_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
};

// A clock that never waits: each sleep is recorded and returns at once.
class FakeClock : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override { return now_; }
  bool SleepFor(std::chrono::nanoseconds d, std::stop_token stop = {}) override {
    sleeps.push_back(d);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    if (stopAfter && sleeps.size() >= *stopAfter) return false;
    return !stop.stop_requested();
  }

  std::vector<std::chrono::nanoseconds> sleeps;
  std::optional<size_t> stopAfter;  // the n-th sleep reports a stop

 private:
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1700000000)};
};

// Sets or unsets an environment variable for the life of the guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "rovuduv-rt-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rovuduv::runtime::test
