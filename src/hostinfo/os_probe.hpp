#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "hostinfo/system.hpp"

namespace rovuduv::hostinfo {

// The distribution: its name ("ubuntu"), family ("debian") and version ("22.04").
struct PlatformFacts {
  std::string name;
  std::string family;
  std::string version;
};

// Reads /etc/os-release (else /usr/lib/os-release, else the older release files). A host
// that names no distribution gives empty texts; that is not an error.
PlatformFacts ReadPlatform(std::string_view root);

// The family as operators know it, from the distribution id and its ID_LIKE list:
// "debian", "rhel", "suse", "arch", "alpine", "gentoo", "slackware", ...; "" when unknown.
std::string PlatformFamily(std::string_view id, std::string_view id_like = "");

// The virtualisation or container system and the host's role in it ("guest" or "host");
// both empty when there is no sign of either.
struct Virtualization {
  std::string system;
  std::string role;
};
Virtualization DetectVirtualization(std::string_view root);

// The host identifier, lower-cased: the DMI product UUID, else the machine id, else the
// current boot id. Fails when none of them can be read.
Result<std::string> ReadHostIdentifier(std::string_view root);

// Boot time in seconds since 1970-01-01 UTC ("btime" of /proc/stat).
Result<int64_t> ReadBootTime(std::string_view root);

// Everything the operating-system probe yields; all of it or an error.
struct OsFacts {
  std::string host_id;  // lower case, "-" still in place
  std::string hostname;
  std::string os;
  PlatformFacts platform;
  Virtualization virt;
  std::string kernel_arch;
  std::string kernel_version;
  int64_t boot_time = 0;
};
Result<OsFacts> ProbeOs(std::string_view root, System& system);

}  // namespace rovuduv::hostinfo
