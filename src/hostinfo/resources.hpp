#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hostinfo/host_info.hpp"

namespace rovuduv::hostinfo {

// Total physical memory in bytes ("MemTotal" of /proc/meminfo).
Result<uint64_t> ReadTotalMemory(std::string_view root);

// The reported memory figure: bytes * 9.31 * 1e-10, rounded half away from zero. Close to
// the count of GiB (16 GiB gives 16) but not equal to it (1.5 GiB gives 1).
double RoundMemory(uint64_t bytes);

// The processor entries of /proc/cpuinfo, in the listing of any architecture: their count and
// the vendor the listing gives for the first entry (empty when it names none).
struct CpuFacts {
  int count = 0;
  std::string vendor;
};
Result<CpuFacts> ReadCpus(std::string_view root);

// Every mounted file system listed in /proc/self/mounts, in order; the mount table's octal
// escapes ("\040" for a space) decoded.
Result<std::vector<PartitionInfo>> ReadPartitions(std::string_view root);

}  // namespace rovuduv::hostinfo
