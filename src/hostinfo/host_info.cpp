/*
 * Gathers the facts about the host into one HostInfo and renders them as JSON in two shapes.
 * NewHostInfo runs the probes in a fixed order: a failed operating-system probe ends it with an
 * error, while the later probes leave a fallback text or the field's default. String and Indented
 * print the snapshot itself; DeviceInfoRequest::From copies most of it into a request, which Bytes
 * writes with snake_case keys. Both shapes write their lists through the same two helpers, so a
 * change there alters both outputs.
 */
#include "hostinfo/host_info.hpp"

#include <algorithm>
#include <chrono>

#include "hostinfo/network.hpp"
#include "hostinfo/os_probe.hpp"
#include "hostinfo/resources.hpp"
#include "hostinfo/system.hpp"

namespace rovuduv::hostinfo {
namespace {

// Stands in for the primary address, and for the whole hardware address list, when their probe
// fails. Other failed probes leave the field's default instead, such as -1 for memory.
constexpr char kUnknown[] = "unknown";

// An empty list becomes null with null_when_empty and [] without it. The hardware address lists
// pass true and the mount options false, so readers of the JSON must accept null for the former.
void WriteStrings(json::Writer& w, const std::vector<std::string>& list, bool null_when_empty) {
  if (list.empty() && null_when_empty) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& s : list) w.String(s);
  w.EndArray();
}

// No partitions gives [], never null.
void WritePartitions(json::Writer& w, const std::vector<PartitionInfo>& parts) {
  w.BeginArray();
  for (const auto& p : parts) {
    w.BeginObject();
    w.Key("device").String(p.Device);
    w.Key("mountpoint").String(p.Mountpoint);
    w.Key("fstype").String(p.Fstype);
    w.Key("opts");
    WriteStrings(w, p.Opts, false);
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

std::string HostInfo::String() const {
  json::Writer w(json::Escape::Html);
  w.BeginObject();
  w.Key("HostID").String(HostID);
  w.Key("HostName").String(HostName);
  w.Key("OS").String(OS);
  w.Key("Platform").String(Platform);
  w.Key("PlatformFamily").String(PlatformFamily);
  w.Key("PlatformVersion").String(PlatformVersion);
  w.Key("VirtualSystem").String(VirtualSystem);
  w.Key("VirtualRole").String(VirtualRole);
  w.Key("KernelArch").String(KernelArch);
  w.Key("KernelVersion").String(KernelVersion);
  // Stays -1 when the memory could not be read; the key is written all the same.
  w.Key("TotalMemory").Double(TotalMemory);
  w.Key("CPUs").Int(CPUs);
  w.Key("CPUVendor").String(CPUVendor);
  w.Key("HostIP").String(HostIP);
  w.Key("BootTime").Time(BootTime);
  w.Key("MacAddress");
  // Supplies the value of the key written just before, so it has to put out one complete value
  // even for an empty list.
  WriteStrings(w, MacAddress, true);
  w.Key("PrimaryMAC").String(PrimaryMAC);
  w.Key("HardwareId").String(HardwareId);
  w.Key("Partitions");
  WritePartitions(w, Partitions);
  w.EndObject();
  return w.Take();
}

std::string HostInfo::Indented() const {
  std::string compact = String();
  std::string out;
  // Working from the compact text keeps both forms alike in keys, order and values. If the
  // reindenting fails, the caller still gets the compact form.
  if (!json::Reindent(compact, out, "", "  ")) return compact;
  return out;
}

// PublicIP and Updated have no source in the snapshot and keep their defaults, an empty string and
// the zero time, until the caller sets them. BootTime and PrimaryMAC are not carried over. A new
// fact for the request needs a line here and another in Bytes.
DeviceInfoRequest DeviceInfoRequest::From(const HostInfo& info) {
  DeviceInfoRequest r;
  r.Hostname = info.HostName;
  r.LocalIP = info.HostIP;
  r.HostID = info.HostID;
  r.OS = info.OS;
  r.Platform = info.Platform;
  r.PlatformFamily = info.PlatformFamily;
  r.PlatformVersion = info.PlatformVersion;
  r.KernelArch = info.KernelArch;
  r.KernelVersion = info.KernelVersion;
  r.VirtualSystem = info.VirtualSystem;
  r.VirtualRole = info.VirtualRole;
  r.TotalMemory = info.TotalMemory;
  r.CPUs = info.CPUs;
  r.CPUVendor = info.CPUVendor;
  r.MacAddress = info.MacAddress;
  r.HardwareId = info.HardwareId;
  r.Partitions = info.Partitions;
  return r;
}

std::string DeviceInfoRequest::Bytes() const {
  json::Writer w(json::Escape::None);
  w.BeginObject();
  w.Key("hostname").String(Hostname);
  w.Key("local_ip").String(LocalIP);
  w.Key("public_ip").String(PublicIP);
  w.Key("host_id").String(HostID);
  w.Key("os").String(OS);
  w.Key("platform").String(Platform);
  w.Key("platform_family").String(PlatformFamily);
  w.Key("platform_version").String(PlatformVersion);
  w.Key("kernel_arch").String(KernelArch);
  w.Key("kernel_version").String(KernelVersion);
  w.Key("virtual_system").String(VirtualSystem);
  w.Key("virtual_role").String(VirtualRole);
  w.Key("total_memory").Double(TotalMemory);
  w.Key("cpus").Int(CPUs);
  w.Key("cpu_vendor").String(CPUVendor);
  w.Key("mac_address");
  WriteStrings(w, MacAddress, true);
  w.Key("hardware_id").String(HardwareId);
  w.Key("partitions");
  WritePartitions(w, Partitions);
  w.Key("updated").Time(Updated);
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

Result<HostInfo> NewHostInfo(const ProbeRoot& root) {
  System& system = root.system != nullptr ? *root.system : HostSystem();

  // 1. The operating-system facts come all together or not at all.
  auto os = ProbeOs(root.root, system);
  if (!os.ok()) return os.error();

  HostInfo info;
  // 2. Primary address; its failure is not logged.
  auto ip = system.PrimaryIP();
  // The fallback text goes on to macAddr below, where it equals no dotted address: PrimaryMAC then
  // stays empty while MacAddress is still filled.
  info.HostIP = ip.ok() ? *ip : kUnknown;

  // 3. Hardware addresses; their failure is not logged.
  if (auto macs = macAddr(system, info.HostIP); macs.ok()) {
    info.PrimaryMAC = macs->primary;
    info.MacAddress = std::move(macs->all);
  } else {
    info.MacAddress = {kUnknown};
  }

  // 4. Memory.
  if (auto mem = ReadTotalMemory(root.root); mem.ok()) info.TotalMemory = RoundMemory(*mem);

  // 5. Processors. A listing without entries gives 0 processors and no vendor.
  if (auto cpus = ReadCpus(root.root); cpus.ok()) {
    // A failed read skips both assignments, so -1 processors means unreadable and 0 means readable
    // but without entries.
    info.CPUs = cpus->count;
    info.CPUVendor = cpus->vendor;
  }

  // 6. Partitions: whatever the probe gives.
  if (auto parts = ReadPartitions(root.root); parts.ok())
    info.Partitions = std::move(parts).value();

  // 7. Identifier without separators.
  info.HostID = os->host_id;
  // Turns "12ab-34cd" into "12ab34cd"; an identifier without dashes passes unchanged.
  info.HostID.erase(std::remove(info.HostID.begin(), info.HostID.end(), '-'), info.HostID.end());

  // 8. Hardware UUID; it logs its own failure.
  info.HardwareId = system.HardwareId();

  // 9. The rest of step 1.
  info.HostName = os->hostname;
  info.OS = os->os;
  info.Platform = os->platform.name;
  info.PlatformFamily = os->platform.family;
  info.PlatformVersion = os->platform.version;
  info.VirtualSystem = os->virt.system;
  info.VirtualRole = os->virt.role;
  info.KernelArch = os->kernel_arch;
  info.KernelVersion = os->kernel_version;
  // The probe gives whole seconds since 1970 in UTC: 1700000000 is 2023-11-14 22:13:20 UTC, which
  // is then expressed in the local zone.
  info.BootTime = json::InLocalZone(std::chrono::sys_seconds(std::chrono::seconds(os->boot_time)));
  return info;
}

}  // namespace rovuduv::hostinfo
