#include "hostinfo/resources.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "hostinfo/probe_files.hpp"

namespace rovuduv::hostinfo {
namespace {

// Decodes the "\ooo" escapes the kernel writes for space, tab, newline and backslash.
std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = s.find(',');
    out.push_back(Unescape(s.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

// "key<tabs>: value" of /proc/cpuinfo and /proc/meminfo.
bool SplitColon(std::string_view line, std::string_view& key, std::string_view& value) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  key = Trim(line.substr(0, colon));
  value = Trim(line.substr(colon + 1));
  return true;
}

}  // namespace

Result<uint64_t> ReadTotalMemory(std::string_view root) {
  auto text = ReadProbeFile(root, "/proc/meminfo");
  if (!text.ok()) return text.error();
  for (std::string_view line : SplitLines(*text)) {
    std::string_view key, value;
    if (!SplitColon(line, key, value) || key != "MemTotal") continue;
    auto f = Fields(value);
    uint64_t n = 0;
    if (f.empty()) break;
    auto [p, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), n);
    if (ec != std::errc() || p != f[0].data() + f[0].size()) break;
    uint64_t unit = 1;
    if (f.size() > 1) {
      const std::string u = ToLower(f[1]);
      if (u == "kb")
        unit = 1024;
      else if (u == "mb")
        unit = 1024ull * 1024;
      else if (u == "gb")
        unit = 1024ull * 1024 * 1024;
    }
    if (n > UINT64_MAX / unit) break;
    return n * unit;
  }
  return MakeError("no MemTotal in /proc/meminfo");
}

double RoundMemory(uint64_t bytes) { return std::round(static_cast<double>(bytes) * 9.31 * 1e-10); }

namespace {

// One processor entry: "processor" (most architectures) or "processor N" (s390x, whose
// entries are "processor 0: version = ..." lines).
bool IsProcessorKey(std::string_view key) {
  if (!key.starts_with("processor")) return false;
  key.remove_prefix(std::string_view("processor").size());
  if (key.empty()) return true;
  if (key.front() != ' ') return false;
  key = Trim(key);
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a listing names the maker: "vendor_id" on x86 (in every entry) and s390x (once,
// before the entries), "CPU implementer" on ARM, "mvendorid" on RISC-V. POWER, MIPS and
// LoongArch listings name none.
bool IsVendorKey(std::string_view key) {
  return key == "vendor_id" || key == "CPU implementer" || key == "mvendorid";
}

}  // namespace

Result<CpuFacts> ReadCpus(std::string_view root) {
  auto text = ReadProbeFile(root, "/proc/cpuinfo");
  if (!text.ok()) return text.error();
  CpuFacts facts;
  bool vendor_seen = false;
  for (std::string_view line : SplitLines(*text)) {
    std::string_view key, value;
    if (!SplitColon(line, key, value)) continue;
    if (IsProcessorKey(key)) {
      ++facts.count;
    } else if (IsVendorKey(key) && !vendor_seen && facts.count <= 1) {
      // The first entry's vendor, or the one the listing gives before its entries.
      facts.vendor = std::string(value);
      vendor_seen = true;
    }
  }
  return facts;
}

Result<std::vector<PartitionInfo>> ReadPartitions(std::string_view root) {
  auto text = ReadProbeFile(root, "/proc/self/mounts");
  if (!text.ok()) return text.error();
  std::vector<PartitionInfo> out;
  for (std::string_view line : SplitLines(*text)) {
    auto f = Fields(line);
    if (f.size() < 4) continue;
    out.push_back(PartitionInfo{Unescape(f[0]), Unescape(f[1]), Unescape(f[2]), SplitComma(f[3])});
  }
  return out;
}

}  // namespace rovuduv::hostinfo
