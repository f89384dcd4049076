#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/sink.hpp"

namespace rovuduv::logging {

// A sink that keeps every line in memory, for tests. Installed for the life of the object.
class ScopedCapture : public Sink {
 public:
  ScopedCapture() : previous_(SetSink(this)) {}
  ~ScopedCapture() override { SetSink(previous_); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  void Write(Stream stream, std::string_view text) override {
    std::lock_guard lock(mu_);
    (stream == Stream::Out ? out_ : err_).append(text);
  }

  std::string Out() const {
    std::lock_guard lock(mu_);
    return out_;
  }
  std::string Err() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    out_.clear();
    err_.clear();
  }

 private:
  Sink* previous_;
  mutable std::mutex mu_;
  std::string out_;  // guarded by mu_
  std::string err_;  // guarded by mu_
};

}  // namespace rovuduv::logging
