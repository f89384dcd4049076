#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "trace/tracer.hpp"

namespace rovuduv::trace::test {

// A tracer logger that keeps the lines it is given.
class LineList : public Logger {
 public:
  void Output(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Installs a tracer for the life of the object and empties the slots after.
class ScopedTracer {
 public:
  explicit ScopedTracer(Pair pair) { Install(std::move(pair)); }
  ~ScopedTracer() { Uninstall(); }
  ScopedTracer(const ScopedTracer&) = delete;
  ScopedTracer& operator=(const ScopedTracer&) = delete;
};

}  // namespace rovuduv::trace::test
