/*
 * Checks the readers that take memory size, processors and mounts from a host's /proc files, along
 * with the rounding of bytes to whole gibibytes. The readers get a root folder that they put
 * before /proc paths, so a TempTree or a stored data folder can stand in for the host. A missing
 * file has to come back as a failed result, which the tests keep apart from a file that is there
 * but empty.
 */
#include "hostinfo/resources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostinfo/temp_tree.hpp"

namespace rovuduv::hostinfo {
namespace {

using ::testing::ElementsAre;
using testing::TempTree;

// The 1.5 GiB case fixes the rule: plain division by 2^30 gives exactly 1.5, which would round to
// 2, yet 1 is wanted. The 16 GiB case rules out simple truncation of the slightly smaller
// quotient.
TEST(RoundMemoryTest, CloseToGibibytesRounded) {
  constexpr uint64_t kGiB = 1024ull * 1024 * 1024;
  const struct {
    uint64_t bytes;
    double want;
  } cases[] = {
      {16 * kGiB, 16},            // 15.9944... rounds up
      {kGiB + kGiB / 2, 1},       // 1.49948... rounds down
      {512ull * 1024 * 1024, 0},  // 0.4998...
      {16'000'000'000ull, 15},    // 14.896
      {0, 0},
      {64 * kGiB, 64},
      {1'000'000'000'000ull, 931},  // 931.0
  };
  for (const auto& c : cases) EXPECT_EQ(RoundMemory(c.bytes), c.want) << c.bytes;
}

TEST(ReadTotalMemoryTest, MemTotalInKibibytes) {
  TempTree tree;
  // The kB of this file counts units of 1024 bytes, so 16384000 kB has to come back as 16777216000
  // bytes.
  tree.Write("/proc/meminfo", "MemTotal:       16384000 kB\nMemFree:         1000 kB\n");
  auto got = ReadTotalMemory(tree.root());
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(*got, 16384000ull * 1024);

  TempTree missing;
  EXPECT_FALSE(ReadTotalMemory(missing.root()).ok());
  TempTree garbled;
  garbled.Write("/proc/meminfo", "MemTotal: lots kB\n");
  EXPECT_FALSE(ReadTotalMemory(garbled.root()).ok());
}

TEST(ReadCpusTest, CountsEntriesVendorOfFirst) {
  TempTree tree;
  // The vendors differ on purpose: a reader that let later entries overwrite the first would
  // report GenuineIntel.
  tree.Write("/proc/cpuinfo",
             "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC\n\n"
             "processor\t: 1\nvendor_id\t: GenuineIntel\n\n"
             "processor\t: 2\nvendor_id\t: GenuineIntel\n\n");
  auto got = ReadCpus(tree.root());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->count, 3);
  EXPECT_EQ(got->vendor, "AuthenticAMD");

  // An ARM listing names its implementer instead of a vendor_id; an empty one has no entries.
  TempTree arm;
  arm.Write("/proc/cpuinfo", "processor\t: 0\nBogoMIPS\t: 108.00\nCPU implementer\t: 0x41\n\n");
  got = ReadCpus(arm.root());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->count, 1);
  EXPECT_EQ(got->vendor, "0x41");

  TempTree empty;
  // An empty listing is a success with a count of 0, unlike the missing file below, which is an
  // error.
  empty.Write("/proc/cpuinfo", "");
  got = ReadCpus(empty.root());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->count, 0);

  TempTree missing;
  EXPECT_FALSE(ReadCpus(missing.root()).ok());
}

// One listing per architecture Debian builds for, as its kernel writes them.
TEST(ReadCpusTest, EveryArchitecturesListing) {
  struct Case {
    const char* arch;
    int count;
    const char* vendor;
  };
  const Case cases[] = {
      {"amd64", 2, "AuthenticAMD"}, {"i386", 1, "GenuineIntel"}, {"arm64", 4, "0x41"},
      {"armhf", 2, "0x41"},         {"armel", 1, "0x56"},        {"s390x", 4, "IBM/S390"},
      {"ppc64el", 2, ""},           {"riscv64", 3, "0x489"},     {"mips64el", 2, ""},
      {"loong64", 1, ""},
  };
  const std::string data = std::string(ROVUDUV_TEST_DATA) + "/hostinfo/cpuinfo/";
  for (const Case& c : cases) {
    // Names the architecture in a failure, since the same assertions run for each row.
    SCOPED_TRACE(c.arch);
    auto got = ReadCpus(data + c.arch);
    ASSERT_TRUE(got.ok()) << got.message();
    EXPECT_EQ(got->count, c.count);
    EXPECT_EQ(got->vendor, c.vendor);
  }
}

TEST(ReadPartitionsTest, EveryMountWithEscapesDecoded) {
  TempTree tree;
  // The doubled backslash leaves \040 in the file, octal for 32, the space. A bare space would
  // split the mount point into two fields.
  tree.Write("/proc/self/mounts",
             "/dev/sda1 / ext4 rw,relatime,errors=remount-ro 0 0\n"
             "proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n"
             "/dev/sdb1 /mnt/my\\040disk vfat rw 0 0\n");
  auto got = ReadPartitions(tree.root());
  ASSERT_TRUE(got.ok());
  // Stops here on a wrong size, because the lines below index the list. The proc mount counts too:
  // pseudo file systems are not filtered out.
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Device, "/dev/sda1");
  EXPECT_EQ((*got)[0].Mountpoint, "/");
  EXPECT_EQ((*got)[0].Fstype, "ext4");
  EXPECT_THAT((*got)[0].Opts, ElementsAre("rw", "relatime", "errors=remount-ro"));
  EXPECT_EQ((*got)[1].Fstype, "proc");
  EXPECT_EQ((*got)[2].Mountpoint, "/mnt/my disk");

  TempTree missing;
  EXPECT_FALSE(ReadPartitions(missing.root()).ok());
}

}  // namespace
}  // namespace rovuduv::hostinfo
