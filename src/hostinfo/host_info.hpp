#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/writer.hpp"

namespace rovuduv::hostinfo {

class System;

// One mounted partition.
struct PartitionInfo {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  std::vector<std::string> Opts;
};

// The snapshot of host facts, taken once per process; read-only afterwards.
struct HostInfo {
  std::string HostID;
  std::string HostName;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string VirtualSystem;
  std::string VirtualRole;
  std::string KernelArch;
  std::string KernelVersion;
  double TotalMemory = -1;
  int CPUs = -1;
  std::string CPUVendor;
  std::string HostIP;
  json::ZonedTime BootTime;
  std::vector<std::string> MacAddress;
  std::string PrimaryMAC;
  std::string HardwareId;
  std::vector<PartitionInfo> Partitions;

  // Compact JSON (HTML-escaped), keys named exactly as the fields.
  std::string String() const;
  // The same form indented by two spaces, as `config` prints it.
  std::string Indented() const;
};

// The device information sent to Thalon; made afresh for each call.
struct DeviceInfoRequest {
  std::string Hostname;
  std::string LocalIP;
  std::string PublicIP;
  std::string HostID;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelArch;
  std::string KernelVersion;
  std::string VirtualSystem;
  std::string VirtualRole;
  double TotalMemory = 0;
  int CPUs = 0;
  std::string CPUVendor;
  std::vector<std::string> MacAddress;
  std::string HardwareId;
  std::vector<PartitionInfo> Partitions;
  json::ZonedTime Updated = json::ZeroTime();

  static DeviceInfoRequest From(const HostInfo& info);
  // The request body: compact JSON without HTML escaping, then one newline.
  std::string Bytes() const;
};

// Where the probes read the system's files; tests replace the root with a fixture tree.
struct ProbeRoot {
  std::string root = "/";  // prefix for /etc, /proc, /sys, ...
  // What is not read from files (kernel identity, network, the hardware UUID command);
  // nullptr means the host itself. Not owned; must outlive the call.
  System* system = nullptr;
};

// Takes the snapshot. Fails only when the operating-system facts cannot be had.
Result<HostInfo> NewHostInfo(const ProbeRoot& root = {});

}  // namespace rovuduv::hostinfo
