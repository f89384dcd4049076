// The job spool's peekJob on a spool of one job, called N times (default 10,000), with the
// tracer as the agent has it without --trace: installed and off. Meant to run under
// `valgrind --tool=callgrind` in a build with trace points and in one without them.
//
//   diag_peek_bench [N]
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "jobs/spool.hpp"
#include "trace/trace.hpp"
#include "trace/tracer.hpp"

int main(int argc, char** argv) {
  using namespace rovuduv;
  const long calls = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 10000;
  std::string pattern = (std::filesystem::temp_directory_path() / "peek-bench-XXXXXX").string();
  const std::string home = ::mkdtemp(pattern.data());
  ::setenv("KESTOR_HOME", home.c_str(), 1);
  std::filesystem::create_directories(home + "/data/process");
  std::filesystem::create_directories(home + "/data/submit");

  trace::Options off;
  off.DisableTracing = true;
  trace::Install(trace::newTrace(off));

  jobs::Spool spool;  // the agent's folders, found through the traced folder lookups
  jobs::CmdInfo job;
  job.JobId = 1;
  job.Package = "pkg";
  job.Function = "fn";
  if (Status s = spool.addJob(job); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.message().c_str());
    return 1;
  }
  long found = 0;
  for (long i = 0; i < calls; ++i) found += spool.peekJob().job.has_value();
  std::filesystem::remove_all(home);
  std::printf("peekJob calls: %ld, jobs found: %ld\n", calls, found);
  return found == calls ? 0 : 1;
}
