// Lines per second with tracing on: traced calls written through the rotating trace log,
// against plain appends of the same lines (one write(2) each) to a file in the same folder.
//
//   diag_trace_write_bench [CALLS] [FOLDER]    (default 200,000 calls = 400,000 lines, /tmp)
// The calls run in five rounds, each followed by plain appends of that round's lines.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "diag/file_rotator.hpp"
#include "diag/trace_log.hpp"
#include "trace/trace.hpp"

namespace {

using Steady = std::chrono::steady_clock;

int peekJob() {
  ROVUDUV_TRACE();
  return 1;
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Appends `lines` one write each to `path`; returns the seconds taken.
double PlainAppends(const std::string& path, const std::vector<std::string>& lines) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) std::exit(1);
  const auto t0 = Steady::now();
  for (const auto& l : lines) {
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) std::exit(1);
  }
  const double took = Seconds(Steady::now() - t0);
  ::close(fd);
  return took;
}

int main(int argc, char** argv) {
  using namespace rovuduv;
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 200000;
  std::string pattern =
      (std::filesystem::path(argc > 2 ? argv[2] : "/tmp") / "trace-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  constexpr int kRounds = 5;  // alternating, best of each: a busy machine slows both alike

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
  const long perRound = calls / kRounds;
  double traced = 1e30, plain = 1e30;
  size_t lines = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = Steady::now();
    long sum = 0;
    for (long i = 0; i < perRound; ++i) sum += peekJob();
    traced = std::min(traced, Seconds(Steady::now() - t0));
    if (sum != perRound) return 1;

    // The same lines, already made, appended one write each.
    auto text = ReadFile(dir + "/kestor.log");
    if (!text.ok()) return 1;
    std::vector<std::string> made;
    for (size_t i = 0; i < text->size();) {
      const size_t j = text->find('\n', i);
      made.push_back(text->substr(i, j - i + 1));
      i = j + 1;
    }
    // Only this round's lines: the file holds every round so far.
    made.erase(made.begin(), made.end() - 2 * perRound);
    lines = made.size();
    plain = std::min(plain, PlainAppends(dir + "/plain.log", made));
  }
  trace::Uninstall();
  logger->file().WaitForPruning();
  std::filesystem::remove_all(dir);

  const double tracedRate = static_cast<double>(lines) / traced;
  const double plainRate = static_cast<double>(lines) / plain;
  std::printf("lines per round: %zu, best of %d rounds each\n", lines, kRounds);
  std::printf("traced through the rotating file: %.0f lines/s\n", tracedRate);
  std::printf("plain appends of the same lines:  %.0f lines/s\n", plainRate);
  std::printf("ratio: %.2f\n", tracedRate / plainRate);
  return 0;
}
