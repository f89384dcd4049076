// Measures the job worker with a fake package tool on the search path.
//
//   jobs_worker_bench rate N      N no-op jobs back to back: jobs per second, and the worker's
//                                 own time per job beyond the two tool runs (median, p90)
//   jobs_worker_bench output MB   one job whose tool prints MB megabytes on standard output
//                                 (lines of 100 bytes), or one single line with "output1 MB";
//                                 prints the peak resident memory; the stored result is then
//                                 read back and sent as a ping body (to nowhere), as the ping
//                                 path does
//
// The tool's lines are relayed into the agent's log on standard output: send it to /dev/null.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "control/records.hpp"
#include "jobs/command_runner.hpp"
#include "jobs/worker.hpp"

namespace {

using namespace rovuduv::jobs;
using Clock = std::chrono::steady_clock;

class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "jobs-bench-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

void WriteTool(const std::string& bin, const std::string& exeBody) {
  const std::string file = bin + "/kodo";
  std::ofstream(file) << "#!/bin/sh\ncase \"$1\" in\npull) exit 0 ;;\n*) " << exeBody
                      << " ;;\nesac\n";
  ::chmod(file.c_str(), 0755);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

CmdInfo Job(int64_t id) {
  CmdInfo c;
  c.JobId = id;
  c.Package = "pkg";
  c.Function = "fn";
  c.Input.emplace();
  c.Input->Var.push_back({"HOME_BIN", "", false, "", "${HOME}/bin", ""});
  c.Input->Secret.push_back({"KODO_REG_PASS", "", "pw", false});
  return c;
}

struct Setup {
  Folder root;
  std::string bin = root.path + "/bin";
  Setup() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(root.path + "/spool/process");
    std::filesystem::create_directories(root.path + "/spool/submit");
    const char* path = std::getenv("PATH");
    ::setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  }
  WorkerOptions Options() {
    WorkerOptions o;
    o.dirs = SpoolDirs::Under(root.path + "/spool");
    return o;
  }
};

int Rate(int n) {
  Setup s;
  WriteTool(s.bin, "exit 0");
  Clock::duration inTool{};
  auto timed = [&](const std::any& d) {
    auto t0 = Clock::now();
    RunOutput out = run(d);
    inTool = Clock::now() - t0;
    return out;
  };
  auto w = NewWorker(timed, s.Options());
  for (int i = 1; i <= n; ++i) w->AddJob(Job(i));

  std::vector<double> overhead;
  const auto start = Clock::now();
  for (;;) {
    auto t0 = Clock::now();
    if (w->RunOnce() != Worker::Next::PollNow) break;
    overhead.push_back(Ms(Clock::now() - t0 - inTool));
  }
  const double total = Ms(Clock::now() - start);
  // Results are taken away by the ping path; drain them so the spool ends empty.
  for (;;) {
    auto r = w->Result();
    if (!r.ok() || !r->has_value() || !w->RemoveResult(**r).ok()) break;
  }
  std::fprintf(stderr, "jobs: %zu in %.1f ms: %.1f jobs/s\n", overhead.size(), total,
               1000.0 * static_cast<double>(overhead.size()) / total);
  std::fprintf(stderr,
               "worker overhead per job beyond the two tool runs: median %.3f ms, p90 %.3f ms\n",
               Percentile(overhead, 0.5), Percentile(overhead, 0.9));
  return overhead.size() == static_cast<size_t>(n) ? 0 : 1;
}

int Output(int mb, bool oneLine) {
  Setup s;
  const long bytes = static_cast<long>(mb) * 1000 * 1000;
  if (oneLine) {
    WriteTool(s.bin, "printf '<KODOLOG>'; head -c " + std::to_string(bytes) +
                         " /dev/zero | tr '\\0' x; printf '</KODOLOG>\\n'");
  } else {
    WriteTool(s.bin,
              "yes 'ninety-nine bytes of tool output, one line after the other, as a chatty "
              "package might print them' | head -c " +
                  std::to_string(bytes));
  }
  auto w = NewCmdRequestWorker(s.Options());
  w->AddJob(Job(1));
  auto t0 = Clock::now();
  auto next = w->RunOnce();
  const double ms = Ms(Clock::now() - t0);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const long afterJob = ru.ru_maxrss / 1024;
  // What the ping path does next: read the stored result back and send it as the body.
  auto r = w->Result();
  uint64_t sent = 0;
  if (r.ok() && r->has_value()) {
    rovuduv::control::PingRequest body;
    body.Result = **r;
    auto reader = body.Reader();
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = reader.ok() ? (*reader)->Read(buf.data(), buf.size())
                           : rovuduv::Result<size_t>(reader.error());
      if (!n.ok() || *n == 0) break;
      sent += *n;
    }
  }
  ::getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr,
               "output %d MB%s: job took %.0f ms, ping body %llu bytes, peak RSS %ld MB after the "
               "job, %ld MB after sending the result\n",
               mb, oneLine ? " on one line" : "", ms, static_cast<unsigned long long>(sent),
               afterJob, ru.ru_maxrss / 1024);
  return next == Worker::Next::PollNow ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "rate";
  const int arg = argc > 2 ? std::atoi(argv[2]) : -1;
  if (mode == "rate") return Rate(arg > 0 ? arg : 200);
  if (mode == "output") return Output(arg >= 0 ? arg : 100, false);
  if (mode == "output1") return Output(arg >= 0 ? arg : 100, true);
  std::fprintf(stderr, "usage: %s rate N | output MB | output1 MB\n", argv[0]);
  return 2;
}
