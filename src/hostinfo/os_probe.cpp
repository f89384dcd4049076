/*
 * Works out the operating-system facts from uname and from files under a root prefix. ProbeOs ties
 * the parts together: uname, boot time and host identifier are required, and the first of them to
 * fail ends the probe, while the platform and virtualization steps report no errors and settle for
 * empty or less exact values. ReadPlatform prefers os-release, falls back to the distributions'
 * own release files and then maps the id to a family. The searches stop at their first match, so
 * the order of their tests decides the result.
 */
#include "hostinfo/os_probe.hpp"

#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "hostinfo/probe_files.hpp"

namespace rovuduv::hostinfo {
namespace {

// One KEY=VALUE file (os-release, lsb-release), values unquoted.
std::map<std::string, std::string, std::less<>> ParseKeyValues(std::string_view text) {
  // The transparent comparator lets Lookup search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view line : SplitLines(text)) {
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view raw = Trim(line.substr(eq + 1));
    std::string value;
    // The length test keeps a value that is one lone quote character from being taken as both its
    // opening and closing quote.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') &&
        raw.back() == raw.front()) {
      const char quote = raw.front();
      raw = raw.substr(1, raw.size() - 2);
      for (size_t i = 0; i < raw.size(); ++i) {
        // Inside double quotes a backslash gives way to the character after it, so a\$b becomes
        // a$b. Single-quoted text stays literal, and a backslash at the very end is kept.
        if (quote == '"' && raw[i] == '\\' && i + 1 < raw.size()) ++i;
        value += raw[i];
      }
    } else {
      value = std::string(raw);
    }
    // When a key occurs twice, the later line wins.
    out[std::string(key)] = std::move(value);
  }
  return out;
}

// A missing key and an empty value look the same to the callers, which treat both as unknown.
std::string Lookup(const std::map<std::string, std::string, std::less<>>& kv,
                   std::string_view key) {
  auto it = kv.find(key);
  return it == kv.end() ? std::string() : it->second;
}

bool StartsWithDigit(std::string_view s) {
  return !s.empty() && s.front() >= '0' && s.front() <= '9';
}

// The version in "CentOS Linux release 7.9.2009 (Core)" and the like: the word after
// "release", else the first word that starts with a digit.
std::string ReleaseVersion(std::string_view line) {
  auto words = Fields(line);
  // Stops one word short of the end, so a final "release" with nothing after it falls through to
  // the digit search. "Slackware 15.0" has no such word and gives "15.0" there.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (ToLower(words[i]) == "release") return std::string(words[i + 1]);
  }
  for (auto w : words) {
    if (StartsWithDigit(w)) return std::string(w);
  }
  return "";
}

std::string FirstLine(std::string_view text) {
  auto lines = SplitLines(text);
  return lines.empty() ? std::string() : std::string(Trim(lines.front()));
}

// Used when os-release gave no id. It leaves the family empty, for ReadPlatform to fill in from
// the name.
PlatformFacts FromReleaseFiles(std::string_view root) {
  PlatformFacts p;
  if (auto lsb = ReadProbeFile(root, "/etc/lsb-release"); lsb.ok()) {
    auto kv = ParseKeyValues(*lsb);
    p.name = ToLower(Lookup(kv, "DISTRIB_ID"));
    p.version = Lookup(kv, "DISTRIB_RELEASE");
    // Without a DISTRIB_ID the search goes on. A DISTRIB_RELEASE found here survives only if none
    // of the files below exists.
    if (!p.name.empty()) return p;
  }
  if (auto rh = ReadProbeFile(root, "/etc/redhat-release"); rh.ok()) {
    const std::string line = FirstLine(*rh);
    const std::string lower = ToLower(line);
    // The first word alone would be "red", which the family table does not know. "CentOS Linux
    // release 7.9.2009 (Core)" takes the other branch and gives "centos".
    if (lower.starts_with("red hat")) {
      p.name = "rhel";
    } else if (auto words = Fields(lower); !words.empty()) {
      p.name = std::string(words.front());
    }
    // Reads the original line, not the lower-case copy, so the version keeps its spelling.
    p.version = ReleaseVersion(line);
    return p;
  }
  if (auto deb = ReadProbeFile(root, "/etc/debian_version"); deb.ok()) {
    return PlatformFacts{"debian", "", FirstLine(*deb)};
  }
  if (auto alp = ReadProbeFile(root, "/etc/alpine-release"); alp.ok()) {
    return PlatformFacts{"alpine", "", FirstLine(*alp)};
  }
  if (auto gen = ReadProbeFile(root, "/etc/gentoo-release"); gen.ok()) {
    return PlatformFacts{"gentoo", "", ReleaseVersion(FirstLine(*gen))};
  }
  // Only the file's presence counts; no version is read from it.
  if (ProbeFileExists(root, "/etc/arch-release")) return PlatformFacts{"arch", "", ""};
  if (auto slk = ReadProbeFile(root, "/etc/slackware-version"); slk.ok()) {
    return PlatformFacts{"slackware", "", ReleaseVersion(FirstLine(*slk))};
  }
  return p;
}

// Distribution ids by family. Derivatives not listed here are placed by their ID_LIKE.
constexpr std::pair<std::string_view, std::string_view> kFamilies[] = {
    {"debian", "debian"},
    {"ubuntu", "debian"},
    {"raspbian", "debian"},
    {"linuxmint", "debian"},
    {"pop", "debian"},
    {"elementary", "debian"},
    {"kali", "debian"},
    {"neon", "debian"},
    {"zorin", "debian"},
    {"devuan", "debian"},
    {"deepin", "debian"},
    {"mx", "debian"},
    {"parrot", "debian"},
    {"pureos", "debian"},
    {"rhel", "rhel"},
    {"redhat", "rhel"},
    {"centos", "rhel"},
    {"fedora", "rhel"},
    {"rocky", "rhel"},
    {"almalinux", "rhel"},
    {"alma", "rhel"},
    {"ol", "rhel"},
    {"oracle", "rhel"},
    {"amzn", "rhel"},
    {"amazon", "rhel"},
    {"scientific", "rhel"},
    {"cloudlinux", "rhel"},
    {"eurolinux", "rhel"},
    {"virtuozzo", "rhel"},
    {"xenenterprise", "rhel"},
    {"nobara", "rhel"},
    {"mageia", "rhel"},
    {"sles", "suse"},
    {"sled", "suse"},
    {"suse", "suse"},
    {"opensuse", "suse"},
    {"opensuse-leap", "suse"},
    {"opensuse-tumbleweed", "suse"},
    {"opensuse-microos", "suse"},
    {"sle-micro", "suse"},
    {"arch", "arch"},
    {"archarm", "arch"},
    {"manjaro", "arch"},
    {"manjaro-arm", "arch"},
    {"endeavouros", "arch"},
    {"garuda", "arch"},
    {"artix", "arch"},
    {"alpine", "alpine"},
    {"postmarketos", "alpine"},
    {"gentoo", "gentoo"},
    {"funtoo", "gentoo"},
    {"slackware", "slackware"},
    {"void", "void"},
    {"nixos", "nixos"},
    {"clear-linux-os", "clearlinux"},
    {"photon", "photon"},
};

// Matches whole names and minds case, so callers pass lower-case ids. The result points into the
// static table and stays valid.
std::string_view FamilyOf(std::string_view id) {
  for (const auto& [name, family] : kFamilies) {
    if (name == id) return family;
  }
  return {};
}

bool Contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// "container=" in the environment of process 1 (NUL-separated).
std::string ContainerOfInit(std::string_view root) {
  // Linux shows this file only to sufficiently privileged readers. A refused read counts as no
  // container found here, and the caller goes on to its other signs.
  auto env = ReadProbeFile(root, "/proc/1/environ");
  if (!env.ok()) return "";
  std::string_view rest = *env;
  while (!rest.empty()) {
    // An entry without a closing NUL gives npos, and substr then takes all that remains; the break
    // below ends the loop after it.
    const auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    // 10 is the length of "container=". An empty value ends the search too and reads as no
    // container.
    if (entry.starts_with("container=")) return std::string(Trim(entry.substr(10)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return "";
}

// Names a container manager by the cgroup paths of process 1.
std::string ContainerOfCgroup(std::string_view root) {
  auto cg = ReadProbeFile(root, "/proc/1/cgroup");
  if (!cg.ok()) return "";
  const std::string text = ToLower(*cg);
  // Tested before docker, so a text that names both counts as podman.
  if (Contains(text, "libpod")) return "podman";
  // Covers both cgroup layouts: a path such as /docker/<id>, and a systemd scope such as
  // docker-<id>.scope.
  if (Contains(text, "/docker") || Contains(text, "docker-")) return "docker";
  if (Contains(text, "/lxc") || Contains(text, "lxc.payload")) return "lxc";
  return "";
}

// What a container manager calls itself, as operators know it.
std::string ContainerName(std::string_view raw) {
  std::string name = ToLower(raw);
  if (name.starts_with("lxc")) return "lxc";  // "lxc", "lxc-libvirt"
  return name;
}

// A file that is missing, unreadable or blank gives "", so callers need only one test.
std::string ReadLower(std::string_view root, std::string_view path) {
  auto text = ReadProbeFile(root, path);
  return text.ok() ? ToLower(Trim(*text)) : std::string();
}

// Names a hypervisor by the DMI vendor and product strings.
std::string HypervisorOfDmi(std::string_view root) {
  const std::string sys_vendor = ReadLower(root, "/sys/class/dmi/id/sys_vendor");
  const std::string product = ReadLower(root, "/sys/class/dmi/id/product_name");
  const std::string bios_vendor = ReadLower(root, "/sys/class/dmi/id/bios_vendor");
  const std::string board_vendor = ReadLower(root, "/sys/class/dmi/id/board_vendor");
  // The line breaks keep a search word from matching across the end of one string and the start of
  // the next.
  const std::string all = sys_vendor + "\n" + product + "\n" + bios_vendor + "\n" + board_vendor;
  if (Contains(all, "vmware")) return "vmware";
  if (Contains(all, "innotek") || Contains(all, "virtualbox")) return "virtualbox";
  if (Contains(all, "qemu") || Contains(all, "kvm")) return "kvm";
  // Both clouds run their machines on KVM.
  if (Contains(all, "amazon ec2") || Contains(product, "google compute engine")) return "kvm";
  // The vendor alone does not prove a virtual machine, as physical Microsoft devices carry it too;
  // the product name has to agree.
  if (Contains(sys_vendor, "microsoft corporation") && Contains(product, "virtual machine")) {
    return "hyper-v";
  }
  if (Contains(all, "xen")) return "xen";
  if (Contains(all, "parallels")) return "parallels";
  return "";
}

}  // namespace

// The id's own entry beats ID_LIKE, whose words are tried from left to right. An unlisted id with
// ID_LIKE "ubuntu debian" is settled by "ubuntu" and gives "debian"; with no known word the family
// is empty.
std::string PlatformFamily(std::string_view id, std::string_view id_like) {
  const std::string lid = ToLower(Trim(id));
  if (auto f = FamilyOf(lid); !f.empty()) return std::string(f);
  const std::string like = ToLower(id_like);
  for (std::string_view word : Fields(like)) {
    if (auto f = FamilyOf(word); !f.empty()) return std::string(f);
  }
  return "";
}

PlatformFacts ReadPlatform(std::string_view root) {
  auto text = ReadProbeFile(root, "/etc/os-release");
  // The second path is tried only when the first cannot be read, not when the first lacks an ID.
  if (!text.ok()) text = ReadProbeFile(root, "/usr/lib/os-release");
  PlatformFacts p;
  std::string id_like;
  if (text.ok()) {
    auto kv = ParseKeyValues(*text);
    p.name = ToLower(Lookup(kv, "ID"));
    p.version = Lookup(kv, "VERSION_ID");
    id_like = Lookup(kv, "ID_LIKE");
  }
  // Replaces the version along with the name, but id_like is kept and still helps to find the
  // family below.
  if (p.name.empty()) p = FromReleaseFiles(root);
  if (p.name == "debian") {
    // os-release says "12"; the point release ("12.5") is in debian_version. Testing and
    // unstable write a code name there, which says less than VERSION_ID.
    if (auto deb = ReadProbeFile(root, "/etc/debian_version"); deb.ok()) {
      const std::string v = FirstLine(*deb);
      if (StartsWithDigit(v)) p.version = v;
    }
  }
  // Comes last because the name may have come from either source.
  p.family = PlatformFamily(p.name, id_like);
  return p;
}

Virtualization DetectVirtualization(std::string_view root) {
  // Containers first: a container on a virtual machine is the container's guest.
  if (ProbeFileExists(root, "/.dockerenv")) return {"docker", "guest"};
  if (ProbeFileExists(root, "/run/.containerenv")) return {"podman", "guest"};
  if (auto c = ContainerOfInit(root); !c.empty()) return {ContainerName(c), "guest"};
  if (auto c = ReadLower(root, "/run/systemd/container"); !c.empty()) {
    return {ContainerName(c), "guest"};
  }
  if (auto c = ContainerOfCgroup(root); !c.empty()) return {c, "guest"};
  // OpenVZ shows /proc/vz on the host and in its containers, but /proc/bc on the host only, so the
  // second test rules the host out.
  if (ProbeFileExists(root, "/proc/vz") && !ProbeFileExists(root, "/proc/bc")) {
    return {"openvz", "guest"};
  }

  // Hypervisors.
  if (ProbeFileExists(root, "/proc/xen")) {
    auto caps = ReadProbeFile(root, "/proc/xen/capabilities");
    // Xen lists "control_d" only in the privileged control domain, which is the host side; an
    // unreadable file counts as a guest.
    if (caps.ok() && Contains(*caps, "control_d")) return {"xen", "host"};
    return {"xen", "guest"};
  }
  if (ReadLower(root, "/sys/hypervisor/type") == "xen") return {"xen", "guest"};
  if (auto h = HypervisorOfDmi(root); !h.empty()) return {h, "guest"};
  if (auto cpu = ReadProbeFile(root, "/proc/cpuinfo"); cpu.ok()) {
    const std::string text = ToLower(*cpu);
    bool flagged = false;
    for (std::string_view line : SplitLines(text)) {
      // Only the first processor's flags are looked at, hence the break after this line has been
      // scanned.
      if (!line.starts_with("flags")) continue;
      for (auto word : Fields(line)) flagged = flagged || word == "hypervisor";
      break;
    }
    // The flag says that some hypervisor is present but not which one. The name must also occur
    // somewhere in the text, as in the model name "QEMU Virtual CPU".
    if (flagged && (Contains(text, "qemu") || Contains(text, "kvm"))) return {"kvm", "guest"};
  }

  // A host that can run guests.
  if (auto mods = ReadProbeFile(root, "/proc/modules"); mods.ok()) {
    for (std::string_view line : SplitLines(*mods)) {
      auto f = Fields(line);
      if (f.empty()) continue;
      // The first field is the module's name and is compared whole, so "kvm_intel" does not count
      // by itself. If both modules are loaded, the one listed first decides.
      if (f.front() == "kvm") return {"kvm", "host"};
      if (f.front() == "vboxdrv") return {"virtualbox", "host"};
    }
  }
  return {};
}

// Goes from the most lasting source to the least: the firmware's UUID belongs to the machine,
// machine-id to the installation, and boot_id changes at each boot, so an identifier taken from it
// does not outlast a restart.
Result<std::string> ReadHostIdentifier(std::string_view root) {
  static constexpr std::string_view kSources[] = {
      "/sys/class/dmi/id/product_uuid",
      "/etc/machine-id",
      "/proc/sys/kernel/random/boot_id",
  };
  // Keeps the reason of the latest failure only, so the final message speaks of the last source
  // tried.
  std::string last_error;
  for (std::string_view path : kSources) {
    auto text = ReadProbeFile(root, path);
    if (!text.ok()) {
      last_error = text.message();
      continue;
    }
    std::string id = ToLower(Trim(*text));
    // A blank file is passed over like an unreadable one.
    if (!id.empty()) return id;
    last_error = fmt::format("{} is empty", path);
  }
  return MakeError(fmt::format("cannot read host identifier: {}", last_error));
}

Result<int64_t> ReadBootTime(std::string_view root) {
  auto text = ReadProbeFile(root, "/proc/stat");
  if (!text.ok()) return MakeError(fmt::format("cannot read boot time: {}", text.message()));
  for (std::string_view line : SplitLines(*text)) {
    auto f = Fields(line);
    // The line looks like "btime 1700000000", in seconds since 1970.
    if (f.size() == 2 && f[0] == "btime") {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), v);
      // The whole word must be a number: "17x" parses as 17 but stops before the end and is
      // refused. A bad value then ends in the same error as a missing line.
      if (ec == std::errc() && p == f[1].data() + f[1].size()) return v;
      break;
    }
  }
  return MakeError("cannot read boot time: no btime in /proc/stat");
}

// The required facts are read first, so a failure returns before any of the platform and
// virtualization files are opened.
Result<OsFacts> ProbeOs(std::string_view root, System& system) {
  auto uts = system.Uname();
  if (!uts.ok()) return uts.error();
  auto boot = ReadBootTime(root);
  if (!boot.ok()) return boot.error();
  auto id = ReadHostIdentifier(root);
  if (!id.ok()) return id.error();

  OsFacts facts;
  facts.host_id = std::move(id).value();
  facts.boot_time = *boot;
  auto hostname = ReadProbeFile(root, "/proc/sys/kernel/hostname");
  // A missing or blank file falls back to the node name that uname reported.
  facts.hostname =
      hostname.ok() && !Trim(*hostname).empty() ? std::string(Trim(*hostname)) : uts->nodename;
  // "Linux" becomes "linux"; the machine and release strings below keep their case.
  facts.os = ToLower(uts->sysname);
  facts.kernel_arch = uts->machine;
  facts.kernel_version = uts->release;
  facts.platform = ReadPlatform(root);
  facts.virt = DetectVirtualization(root);
  return facts;
}

}  // namespace rovuduv::hostinfo
