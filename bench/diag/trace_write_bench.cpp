// Lines per second with tracing on: traced calls written through the rotating trace log,
// against plain appends of the same lines (one write(2) each) to a file in the same folder.
//
//   diag_trace_write_bench [CALLS] [FOLDER]    (default 200,000 calls = 400,000 lines, /tmp)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "diag/file_rotator.hpp"
#include "diag/tracer.hpp"
#include "trace/trace.hpp"

namespace {

using Steady = std::chrono::steady_clock;

int peekJob() {
  ROVUDUV_TRACE();
  return 1;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace rovuduv;
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  std::string pattern =
      (std::filesystem::path(argc > 2 ? argv[2] : "/tmp") / "trace-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());

  // Through the tracer and the rotating file, with the agent's settings.
  auto file = diag::newLogFileRotator(dir + "/kestor.log");
  if (!file.ok()) {
    std::fprintf(stderr, "%s", file.message().c_str());
    return 1;
  }
  auto logger = std::make_shared<diag::RotatingFileLogger>(std::move(file).value());
  trace::Options on;
  on.CustomLogger = logger;
  trace::Install(trace::newTrace(on));
  const auto t0 = Steady::now();
  long sum = 0;
  for (long i = 0; i < calls; ++i) sum += peekJob();
  const double traced = Seconds(Steady::now() - t0);
  trace::Uninstall();
  logger->file().WaitForPruning();

  // The same lines, already made, appended one write each.
  auto text = ReadFile(dir + "/kestor.log");
  if (!text.ok() || sum != calls) return 1;
  std::vector<std::string> lines;
  for (size_t i = 0; i < text->size();) {
    const size_t j = text->find('\n', i);
    lines.push_back(text->substr(i, j - i + 1));
    i = j + 1;
  }
  const std::string plainPath = dir + "/plain.log";
  const int fd = ::open(plainPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  const auto t1 = Steady::now();
  for (const auto& l : lines) {
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return 1;
  }
  const double plain = Seconds(Steady::now() - t1);
  ::close(fd);
  std::filesystem::remove_all(dir);

  const double tracedRate = static_cast<double>(lines.size()) / traced;
  const double plainRate = static_cast<double>(lines.size()) / plain;
  std::printf("lines: %zu\n", lines.size());
  std::printf("traced through the rotating file: %.0f lines/s\n", tracedRate);
  std::printf("plain appends of the same lines:  %.0f lines/s\n", plainRate);
  std::printf("ratio: %.2f\n", tracedRate / plainRate);
  return 0;
}
