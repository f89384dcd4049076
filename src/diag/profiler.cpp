/*
 * Starts CPU or heap profiling through gperftools functions found at run time, and makes sure a
 * running profile is ended on request, on destruction or on an interrupt. StartProfile starts the
 * profiler into a new folder, installs the interrupt watcher and returns the profile wrapped in
 * Registered. The wrapper and the watcher thread share g_active and take g_mu around each Stop, so
 * the two never stop a profile at the same time. For heap profiles PrepareHeapProfiler has to run
 * first, because it may replace the process to get tcmalloc loaded.
 */
#include "diag/profiler.hpp"

#include "base/errno_text.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/sanitizers.hpp"
#include "logging/logger.hpp"
#include "logging/sink.hpp"
#include "settings/paths.hpp"

namespace rovuduv::diag {
namespace {

// Set in the environment of the restarted process; holds the LD_PRELOAD value to restore.
constexpr const char* kPreloadMarker = "ROVUDUV_HEAP_PROFILER_PRELOAD";
// In order of preference: FindHeapLibrary tries the first name in all folders before it turns to
// the second.
constexpr const char* kHeapLibraries[] = {"libtcmalloc_and_profiler.so.4", "libtcmalloc.so.4"};
constexpr const char* kCpuLibrary = "libprofiler.so.0";

using StartCpuFn = int (*)(const char*);
using StopFn = void (*)();
using HeapStartFn = void (*)(const char*);
using HeapDumpFn = char* (*)();

// Gives null when the symbol is absent, so callers test every pointer before they call through it.
template <class Fn>
Fn Symbol(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// The profile that the interrupt watcher stops; guarded by g_mu.
std::mutex g_mu;
Profile* g_active = nullptr;

// Self-pipe of the interrupt handler: the handler only writes one byte.
int g_pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int) {
  // The signal may land between a failed call and the check of its errno, so the handler puts the
  // old value back.
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// Runs on an ordinary thread, where locking, allocating and writing files are allowed; none of
// that may be done in the signal handler.
void WatchInterrupts() {
  char byte;
  while (true) {
    ssize_t n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;  // the pipe is gone: nothing to watch
  }
  logging::Plain().Print("profile: caught interrupt, stopping profiles");
  {
    std::lock_guard lock(g_mu);
    // Null once the registered profile has been destroyed; the interrupt then just ends the
    // process. The lock is dropped before the exit, so code running during it can still take g_mu.
    if (g_active != nullptr) g_active->Stop();
  }
  logging::ExitProcess(0);
}

// Installs the interrupt handling once per process. The watcher thread lives until the
// process ends.
Status InstallInterruptWatcher() {
  // The outcome of the first call is kept: after a failure every later call returns the same error
  // without another try.
  static std::once_flag once;
  static Status result;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      result = MakeError(fmt::format("cannot watch interrupts: {}", ErrnoText(errno)));
      return;
    }
    // The pipe and its reader are in place before the handler is, as the handler writes to
    // g_pipe[1] without checking it.
    std::thread(WatchInterrupts).detach();
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // Blocking calls elsewhere that the signal interrupts are resumed where the system allows it,
    // instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
  });
  return result;
}

std::string TempDir() {
  std::string dir = settings::Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// A new folder "profile" followed by random digits under the temporary folder.
Result<std::string> MakeProfileDir() {
  std::random_device rd;
  std::mt19937 gen(rd());
  const std::string base = TempDir();
  // mkdir fails on a name that exists, so a folder returned here was made by this call. Only
  // EEXIST leads to another number; any other error would recur and ends the search.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string dir = settings::JoinPath(base, fmt::format("profile{}", gen()));
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) {
      return MakeError(fmt::format("could not create initial output directory: mkdir {}: {}", dir,
                                   ErrnoText(errno)));
    }
  }
  return MakeError("could not create initial output directory: too many attempts");
}

class CpuProfile : public Profile {
 public:
  CpuProfile(std::string path, StopFn stop) : path_(std::move(path)), stop_(stop) {}
  ~CpuProfile() override { Stop(); }
  void Stop() override {
    // The exchange lets one caller through, so the destructor does nothing after an explicit Stop.
    if (stopped_.exchange(true)) return;
    stop_();
    logging::Plain().Printf("profile: cpu profiling disabled, {}", path_);
  }
  const std::string& path() const override { return path_; }

 private:
  const std::string path_;
  const StopFn stop_;
  std::atomic<bool> stopped_{false};
};

class MemProfile : public Profile {
 public:
  MemProfile(std::string path, HeapDumpFn dump, StopFn stop)
      : path_(std::move(path)), dump_(dump), stop_(stop) {}
  ~MemProfile() override { Stop(); }
  void Stop() override {
    if (stopped_.exchange(true)) return;
    // The dump has to come before stop_, because stopping the heap profiler discards the records
    // the dump is made from.
    char* profile = dump_();
    if (profile != nullptr) {
      Status s = WriteFileAtomic(path_, profile, 0644);
      // The text was allocated by tcmalloc, which is the process's allocator here.
      std::free(profile);
      if (!s.ok()) logging::Plain().Printf("profile: cannot write {}: {}", path_, s.message());
    }
    stop_();
    logging::Plain().Printf("profile: memory profiling disabled, {}", path_);
  }
  const std::string& path() const override { return path_; }

 private:
  const std::string path_;
  const HeapDumpFn dump_;
  const StopFn stop_;
  std::atomic<bool> stopped_{false};
};

// Makes `profile` the one the interrupt watcher stops, for as long as it lives.
class Registered : public Profile {
 public:
  explicit Registered(std::unique_ptr<Profile> inner) : inner_(std::move(inner)) {
    std::lock_guard lock(g_mu);
    g_active = inner_.get();
  }
  ~Registered() override {
    // Under the lock the watcher has either finished its Stop or will no longer find this profile.
    // The comparison leaves a profile registered later in place. inner_ is freed after this body,
    // when g_active no longer points to it.
    std::lock_guard lock(g_mu);
    if (g_active == inner_.get()) g_active = nullptr;
    inner_->Stop();
  }
  void Stop() override {
    // g_mu is not recursive, so the Stop of an inner profile must not take it.
    std::lock_guard lock(g_mu);
    inner_->Stop();
  }
  const std::string& path() const override { return inner_->path(); }

 private:
  std::unique_ptr<Profile> inner_;
};

Result<std::unique_ptr<Profile>> StartCpu() {
  // Uses a profiler that is already in the process, for example a preloaded one, before opening
  // the library.
  auto start = Symbol<StartCpuFn>(RTLD_DEFAULT, "ProfilerStart");
  auto stop = Symbol<StopFn>(RTLD_DEFAULT, "ProfilerStop");
  if (start == nullptr || stop == nullptr) {
    // Opened once and kept for the rest of the process.
    void* lib = ::dlopen(kCpuLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      return MakeError(fmt::format("cpu profiler not available: {}", ::dlerror()));
    }
    start = Symbol<StartCpuFn>(lib, "ProfilerStart");
    stop = Symbol<StopFn>(lib, "ProfilerStop");
    if (start == nullptr || stop == nullptr) {
      return MakeError(
          fmt::format("cpu profiler not available: {} lacks ProfilerStart", kCpuLibrary));
    }
  }
  // Made only after the functions were found, so a missing library leaves no empty folder behind.
  auto dir = MakeProfileDir();
  if (!dir.ok()) return dir.error();
  std::string path = settings::JoinPath(*dir, "cpu.pprof");
  // ProfilerStart returns 0 on failure.
  if (start(path.c_str()) == 0) {
    return MakeError(fmt::format(
        "could not start cpu profile {} (is CPUPROFILE set in the environment?)", path));
  }
  logging::Plain().Printf("profile: cpu profiling enabled, {}", path);
  return std::unique_ptr<Profile>(new CpuProfile(std::move(path), stop));
}

Result<std::unique_ptr<Profile>> StartMem() {
  if (kSanitized) {
    return MakeError("memory profiling is not available in a sanitizer build");
  }
  auto start = Symbol<HeapStartFn>(RTLD_DEFAULT, "HeapProfilerStart");
  auto dump = Symbol<HeapDumpFn>(RTLD_DEFAULT, "GetHeapProfile");
  auto stop = Symbol<StopFn>(RTLD_DEFAULT, "HeapProfilerStop");
  // No dlopen here, unlike in StartCpu: a tcmalloc loaded now would not take over the allocations
  // of the running process.
  if (start == nullptr || dump == nullptr || stop == nullptr) {
    return MakeError(fmt::format("memory profiling needs tcmalloc as the allocator ({} preloaded)",
                                 kHeapLibraries[0]));
  }
  auto dir = MakeProfileDir();
  if (!dir.ok()) return dir.error();
  std::string path = settings::JoinPath(*dir, "mem.pprof");
  // Interim dumps, if the profiler makes any, go beside the final file.
  start(settings::JoinPath(*dir, "mem").c_str());
  logging::Plain().Printf("profile: memory profiling enabled (rate {}), {}", kMemProfileRate, path);
  return std::unique_ptr<Profile>(new MemProfile(std::move(path), dump, stop));
}

// The folder of the C library, where the distribution keeps its shared libraries.
std::string LibraryDir() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::getpid), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  std::string path = info.dli_fname;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FindHeapLibrary() {
  std::vector<std::string> dirs;
  const std::string libc = LibraryDir();
  if (!libc.empty()) {
    dirs.push_back(libc);
    // With the C library in /lib/x86_64-linux-gnu this adds /usr/lib/x86_64-linux-gnu, for systems
    // that keep the two apart.
    if (libc.starts_with("/lib")) dirs.push_back("/usr" + libc);
  }
  for (const char* d : {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/usr/local/lib"}) {
    dirs.emplace_back(d);
  }
  for (const char* name : kHeapLibraries) {
    for (const auto& dir : dirs) {
      std::string path = settings::JoinPath(dir, name);
      if (::access(path.c_str(), R_OK) == 0) return path;
    }
  }
  return {};
}

}  // namespace

bool HeapProfilerAvailable() {
  // Looks only at what is already loaded and loads nothing itself.
  return ::dlsym(RTLD_DEFAULT, "HeapProfilerStart") != nullptr &&
         ::dlsym(RTLD_DEFAULT, "GetHeapProfile") != nullptr;
}

Result<std::unique_ptr<Profile>> StartProfile(ProfileKind kind) {
  auto profile = kind == ProfileKind::Cpu ? StartCpu() : StartMem();
  if (!profile.ok()) return profile.error();
  // The profile is already running here, so a failure has to stop it before the error is returned.
  if (Status s = InstallInterruptWatcher(); !s.ok()) {
    (*profile)->Stop();
    return s.error();
  }
  return std::unique_ptr<Profile>(new Registered(std::move(profile).value()));
}

Status PrepareHeapProfiler(const std::vector<std::string>& args) {
  if (kSanitized) return Status::Ok();
  const char* marker = std::getenv(kPreloadMarker);
  // The marker's presence, not its value, tells the restarted process apart; an empty value means
  // there was no LD_PRELOAD to restore. This branch never reaches execv, so a preload that did not
  // work ends in an error and not in a restart loop.
  if (marker != nullptr) {
    // The restarted process: put LD_PRELOAD back so that child processes do not inherit it.
    const std::string saved = marker;
    if (saved.empty()) {
      ::unsetenv("LD_PRELOAD");
    } else {
      ::setenv("LD_PRELOAD", saved.c_str(), 1);
    }
    ::unsetenv(kPreloadMarker);
    if (!HeapProfilerAvailable()) return MakeError("tcmalloc could not be preloaded");
    return Status::Ok();
  }
  if (HeapProfilerAvailable()) return Status::Ok();
  const std::string lib = FindHeapLibrary();
  if (lib.empty()) {
    return MakeError(fmt::format("{} is not installed", kHeapLibraries[0]));
  }
  const std::string previous = settings::Getenv("LD_PRELOAD");
  // The library goes first so that its malloc is found before that of other preloaded libraries:
  // with a previous value of "a.so" the result is the library's path followed by ":a.so".
  const std::string preload = previous.empty() ? lib : lib + ":" + previous;
  ::setenv(kPreloadMarker, previous.c_str(), 1);
  ::setenv("LD_PRELOAD", preload.c_str(), 1);
  // The pointers refer to the strings in args, which outlive the call; execv needs the null entry
  // at the end.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv("/proc/self/exe", argv.data());
  // Reached only when execv failed. The error is saved before the calls below can change errno,
  // and the environment is put back as the process goes on running.
  const int err = errno;
  ::unsetenv(kPreloadMarker);
  if (previous.empty()) {
    ::unsetenv("LD_PRELOAD");
  } else {
    ::setenv("LD_PRELOAD", previous.c_str(), 1);
  }
  return MakeError(fmt::format("cannot restart with {} preloaded: {}", lib, ErrnoText(err)));
}

}  // namespace rovuduv::diag
