#include "cmd/cli.hpp"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <ostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/files.hpp"
#include "cmd/tree.hpp"
#include "diag/profiler.hpp"
#include "diag/trace_log.hpp"
#include "hostinfo/hardware_id.hpp"
#include "logging/logger.hpp"
#include "runtime/banner.hpp"
#include "runtime/libraries.hpp"
#include "runtime/version.hpp"
#include "settings/paths.hpp"
#include "trace/trace.hpp"

namespace rovuduv::cmd {
namespace {

// The help of the deepest command that was given.
std::string HelpOf(const Tree& t) { return t.root.help(); }

// The root command's own help (banner, version, usage), whatever subcommand was given.
std::string RootHelp(const Tree& t) {
  return t.root.get_formatter()->make_help(&t.root, "rovuduv", CLI::AppFormatMode::Normal);
}

bool EqualsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The operating system's machine identifier: /etc/machine-id, else /var/lib/dbus/machine-id.
Result<std::string> MachineId(const std::string& root) {
  std::string lastError;
  for (const char* file : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    auto text = ReadFile(settings::JoinPath(root, file));
    if (!text.ok()) {
      lastError = text.message();
      continue;
    }
    std::string id = *text;
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.back()))) id.pop_back();
    while (!id.empty() && std::isspace(static_cast<unsigned char>(id.front()))) id.erase(0, 1);
    if (!id.empty()) return id;
    lastError = fmt::format("{} is empty", settings::JoinPath(root, file));
  }
  return MakeError(lastError);
}

int RunConfig(const std::vector<std::string>& args, std::ostream& out, const CliEnv& env) {
  auto info = env.hostInfo();
  if (!info.ok()) {
    logging::Kodo().Error.Print("cannot collect host information");
    return 1;
  }
  trace::Install(diag::NewTracer(false));
  auto identity = env.loadIdentity();
  if (identity.ok()) {
    info->HostID = identity->HostUUID;
  } else {
    logging::Kodo().Info.Printf("Host UUID is unknown: {}\n", identity.message());
    info->HostID = "unknown";
  }

  if (args.size() >= 2) {
    out << fmt::format("invalid arguments '{}'", args[0]);
    return kExitUsage;
  }
  if (args.empty() || EqualsFold(args[0], "ALL")) {
    out << info->Indented();
    return 0;
  }
  const std::string& what = args[0];
  if (what == "host-uuid") {
    out << info->HostID << "\n";
  } else if (what == "mac-addr") {
    out << info->PrimaryMAC << "\n";
  } else if (what == "hw-id") {
    out << info->HardwareId << "\n";
  } else if (what == "machine-id") {
    auto id = MachineId(env.root);
    if (!id.ok()) {
      logging::Kodo().Error.Printf("cannot read machine id: {}", id.message());
      return 1;
    }
    out << *id << "\n";
  } else {
    out << fmt::format("unknown argument '{}', valid arguments are: \n", what)
        << kValidConfigArguments;
    return kExitUsage;
  }
  return 0;
}

int RunLaunch(const LaunchCmd& l, const CliEnv& env) {
  if (l.mem && !l.cpu && env.prepareHeapProfiler) {
    // Returns only when the restart failed; the profile's start then reports the error.
    if (Status s = env.prepareHeapProfiler(); !s.ok()) {
      logging::Plain().Printf("profile: {}", s.message());
    }
  }
  if (env.prepareLaunch) env.prepareLaunch();
  auto info = env.hostInfo();
  if (!info.ok()) {
    logging::Kodo().Error.Print("cannot collect host information");
    return 1;
  }
  runtime::KestorOptions options;
  options.Tracing = l.tracing;
  options.Info = std::move(info).value();
  options.CPU = l.cpu;
  options.MEM = l.mem;
  options.InsecureSkipVerify = l.insecureSkipVerify;
  options.CVEPath = l.cvePath;
  options.CVEUploadDelay = l.cveUploadDelayMins;
  Error e = env.launch(std::move(options));
  logging::Kodo().Error.Printf("cannot start kestor - {}\n", e.message);
  return 1;
}

int RunHelp(const Tree& t, std::ostream& out, std::ostream& err) {
  if (t.helpTopic.empty()) {
    out << RootHelp(t);
    return 0;
  }
  const CLI::App* cmd = &t.root;
  std::string prev = "rovuduv";
  for (const auto& name : t.helpTopic) {
    const CLI::App* next = nullptr;
    for (const CLI::App* sub : cmd->get_subcommands({})) {
      if (sub->get_name() == name) next = sub;
    }
    if (next == nullptr) {
      err << fmt::format("Unknown help topic \"{}\"\n", fmt::join(t.helpTopic, " ")) << RootHelp(t);
      return kExitUsage;
    }
    if (cmd != &t.root) prev += " " + cmd->get_name();
    cmd = next;
  }
  out << cmd->help(prev);
  return 0;
}

// One arena per processor, at least two and at most eight.
int MallocArenas() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp(cpus, 2L, 8L));
}

}  // namespace

CliEnv DefaultCliEnv(const std::vector<std::string>& args) {
  CliEnv env;
  env.hostInfo = [] { return hostinfo::NewHostInfo(); };
  env.loadIdentity = [] { return identity::Load(); };
  env.launch = [](runtime::KestorOptions options) -> Error {
    // The agent's threads allocate little: a few malloc arenas serve them all, instead of
    // one per thread keeping its own pages resident. More than one, so that the event
    // endpoint's workers, which all allocate for every post, do not queue on one lock.
    ::mallopt(M_ARENA_MAX, MallocArenas());
    auto k = runtime::NewKestor(std::move(options));
    if (!k.ok()) return k.error();
    (*k)->Start();
    return MakeError("agent stopped");  // Start does not return in the agent
  };
  env.prepareHeapProfiler = [args] { return diag::PrepareHeapProfiler(args); };
  env.prepareLaunch = [] {
    // The command's output is collected by the host probe; sudo takes a while to start, and
    // the libraries are set up in the meantime (neither prints anything).
    hostinfo::startHwId();
    runtime::PrepareLibraries();
  };
  return env;
}

int RunCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const CliEnv& env) {
  auto tree = BuildTree();
  Tree& t = *tree;
  // The parser takes the arguments after the program's name, last first.
  std::vector<std::string> reversed(args.begin() + (args.empty() ? 0 : 1), args.end());
  std::reverse(reversed.begin(), reversed.end());
  try {
    t.root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << HelpOf(t);
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << t.root.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "Error: " << e.what() << "\n" << HelpOf(t);
    return kExitUsage;
  }

  if (t.launch->parsed()) {
    // The agent never returns from `launch`: the command tree is released before it starts.
    const LaunchCmd launch = t.launchArgs;
    tree.reset();
    return RunLaunch(launch, env);
  }
  if (t.config->parsed()) return RunConfig(t.configArgs, out, env);
  if (t.help->parsed()) return RunHelp(t, out, err);
  if (t.completion->parsed()) {
    out << CompletionScript(t.shell);
    return 0;
  }
  // No subcommand: the long description and the usage.
  out << RootHelp(t);
  return 0;
}

}  // namespace rovuduv::cmd
