// A small program for the profiler's tests: takes a heap or processor profile around some
// allocations, the way `launch --mem` / `--cpu` does, and prints nothing of its own.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "diag/profiler.hpp"
#include "logging/logger.hpp"

int main(int argc, char** argv) {
  using namespace rovuduv;
  std::vector<std::string> args(argv, argv + argc);
  const bool mem = argc > 1 && std::strcmp(argv[1], "mem") == 0;
  if (mem) {
    if (Status s = diag::PrepareHeapProfiler(args); !s.ok()) {
      logging::Plain().Printf("profile: {}", s.message());
    }
  }
  auto profile = diag::StartProfile(mem ? diag::ProfileKind::Memory : diag::ProfileKind::Cpu);
  if (!profile.ok()) {
    logging::Plain().Printf("profile: {}", profile.message());
    return 3;
  }
  std::vector<std::unique_ptr<std::string>> kept;
  for (int i = 0; i < 2000; ++i) kept.push_back(std::make_unique<std::string>(1000, 'x'));
  (*profile)->Stop();
  return 0;
}
