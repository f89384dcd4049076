#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "runtime/banner.hpp"
#include "runtime/version.hpp"

namespace rovuduv::cmd {

inline constexpr const char* kRootShort = "Host Kestor";
inline constexpr const char* kLaunchShort = "launches host kestor";
inline constexpr const char* kConfigShort = "retrieves host/device configuration";
inline constexpr const char* kLaunchUse = "launch [flags]";
inline constexpr const char* kConfigUse = "config [host-uuid|mac-addr|hw-id|machine-id|ALL]";

inline constexpr const char* kValidConfigArguments =
    "- host-uuid:  the host unique identifier against a control plane\n"
    "- mac-addr:   MAC address of the host primary interface\n"
    "- hw-id:      device hardware id\n"
    "- machine-id: operating system generated from a random source during system installation or "
    "first boot \n"
    "- ALL:        all host/device attributes\n";

// The values bound to the flags of `launch`.
struct LaunchCmd {
  bool tracing = false;
  bool cpu = false;
  bool mem = false;
  bool insecureSkipVerify = false;
  std::string cvePath;
  int64_t cveUploadDelayMins = 5;
};

// The command tree, built once per run.
struct Tree {
  CLI::App root;
  CLI::App* launch = nullptr;
  CLI::App* config = nullptr;
  CLI::App* help = nullptr;
  CLI::App* completion = nullptr;
  LaunchCmd launchArgs;
  std::vector<std::string> helpTopic;
  std::string shell;
  std::vector<std::string> launchIgnored;  // positional arguments of `launch`, not used
  std::vector<std::string> configArgs;     // positional arguments of `config`

  Tree() : root(LongDescription(), "rovuduv") {}

  static std::string LongDescription() {
    return fmt::format("{}\n\nversion: {}", runtime::HostBanner(), runtime::Version());
  }
};

// Builds the command tree: the root, then launch, config, help and completion.
std::unique_ptr<Tree> BuildTree();

}  // namespace rovuduv::cmd
