#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::diag {

// Processor and heap profiles in the pprof format, written into a new folder
// "<TMPDIR or /tmp>/profileNNNN" as "cpu.pprof" or "mem.pprof".
//
// Neither profiler is linked into the program: the processor profiler is opened with dlopen
// when asked for, and the heap profiler needs tcmalloc as the process's allocator, which
// PrepareHeapProfiler arranges by starting the program once more with tcmalloc preloaded.
// The idle agent therefore carries neither library, and sanitizer builds keep their own
// allocator.
enum class ProfileKind { Cpu, Memory };

// The heap profile's reported sampling rate, in bytes.
inline constexpr int kMemProfileRate = 4096;

// A running profile. Stop() ends it and writes its file; it is called at most once, by the
// owner or by the interrupt watcher, whichever comes first.
class Profile {
 public:
  virtual ~Profile() = default;
  virtual void Stop() = 0;
  virtual const std::string& path() const = 0;
};

// Starts a profile and prints "profile: ... enabled ..., <path>" on the plain logger. From
// then on, for the rest of the process, an interrupt signal prints "profile: caught
// interrupt, stopping profiles", stops the running profile and exits with status 0.
// Fails when the profiler library cannot be had (not installed, a sanitizer build, or for
// memory, tcmalloc not preloaded) or the folder cannot be made.
Result<std::unique_ptr<Profile>> StartProfile(ProfileKind kind);

// Called early in `launch --mem`, before any other thread exists. When tcmalloc is not yet the
// allocator, this replaces the process image with the same program and arguments, tcmalloc
// preloaded and a marker in the environment; it returns only on failure (with the reason) or
// in the restarted process, where it restores LD_PRELOAD so that child processes do not
// inherit tcmalloc. Nothing happens in a sanitizer build (StartProfile reports the error).
Status PrepareHeapProfiler(const std::vector<std::string>& args);

// True when the heap profiler's functions are present in the process.
bool HeapProfilerAvailable();

}  // namespace rovuduv::diag
