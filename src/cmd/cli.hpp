#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "hostinfo/host_info.hpp"
#include "identity/identity.hpp"
#include "runtime/kestor.hpp"

namespace rovuduv::cmd {

// What the commands reach outside the command line, replaceable by tests.
struct CliEnv {
  // Gathers the host facts (launch and config).
  std::function<Result<hostinfo::HostInfo>()> hostInfo;
  // Loads the host identity (config).
  std::function<Result<identity::HostIdentity>()> loadIdentity;
  // Builds and starts the agent; returns only when it could not be built, with the error.
  std::function<Error(runtime::KestorOptions)> launch;
  // Runs before anything else of `launch --mem`: in the real program, restarts it with the
  // heap profiler's allocator preloaded (see diag::PrepareHeapProfiler).
  std::function<Status()> prepareHeapProfiler;
  // Runs next in `launch`, before the host facts are gathered: in the real program, starts the
  // hardware UUID command early and prepares the libraries while it runs.
  std::function<void()> prepareLaunch;
  // Prefix of /etc/machine-id and /var/lib/dbus/machine-id.
  std::string root = "/";
};

// The real program's environment; `args` are the program's arguments, argv[0] first.
CliEnv DefaultCliEnv(const std::vector<std::string>& args);

// Exit statuses, shared with thalon-lite: 0 done, 1 a failure, 2 a command line that must
// change (an unknown command, flag, argument or help topic, a bad flag value).
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

// Runs the command line `args` (argv[0] first) and returns the exit status. Command output
// goes to `out`, parser errors and usage to `err`; log lines go through the logging sink.
// `launch` returns only when the agent could not be built.
int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const CliEnv& env);

// The completion script of `shell` ("bash", "zsh" or "fish") for the command tree; empty for
// any other shell.
std::string CompletionScript(const std::string& shell);

}  // namespace rovuduv::cmd
