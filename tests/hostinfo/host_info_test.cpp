/*
 * Tests the complete host record, from probing to its JSON forms. NewHostInfo gets a ProbeRoot
 * that pairs a directory standing for the file system root with a System, so files come from
 * fixture trees while kernel, network and hardware UUID answers come from FakeSystem. One group of
 * tests checks which probe failures are replaced by fallback values and which fail the whole call.
 * Another builds a record by hand and compares its compact, indented and request-body output
 * exactly. The last test runs against the real machine and can therefore check only general
 * properties.
 */
#include "hostinfo/host_info.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostinfo/fake_system.hpp"
#include "hostinfo/system.hpp"
#include "hostinfo/temp_tree.hpp"
#include "json/tree.hpp"

namespace rovuduv::hostinfo {
namespace {

using ::testing::ElementsAre;
using testing::FakeSystem;
using ::testing::IsEmpty;
using testing::TempTree;

// ROVUDUV_TEST_DATA is a string macro supplied by the build; the fixture trees `debian-kvm` and
// `ubuntu-docker` are looked up below this directory.
const std::string kData = std::string(ROVUDUV_TEST_DATA) + "/hostinfo";

// Pins the local zone for the duration of a test, without needing zone files.
class ScopedZone {
 public:
  // The old value is copied into a string because the pointer from getenv may become invalid once
  // setenv changes the variable. tzset makes the C library take up the new zone.
  explicit ScopedZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // An unset TZ and an empty TZ mean different things, so a variable that was absent is removed
  // again instead of being set to "".
  ~ScopedZone() {
    if (had_) {
      ::setenv("TZ", old_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

// `offset` is in seconds east of UTC, so -5 * 3600 renders as "-05:00".
json::ZonedTime At(int64_t secs, int offset) {
  return json::ZonedTime::FromUtc(std::chrono::sys_seconds(std::chrono::seconds(secs)), offset);
}

// A KVM guest with three interfaces; the second carries the primary address.
FakeSystem KvmNetwork() {
  FakeSystem sys;
  sys.primary_ip = "10.0.2.15";
  sys.AddInterface("lo", {}, {"127.0.0.1"})
      .AddInterface("ens3", {0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, {"10.0.2.15"})
      .AddInterface("docker0", {0x02, 0x42, 0x8a, 0x1f, 0x00, 0x0b}, {"172.17.0.1"});
  // The line break is part of the value, as the command prints it, and must survive into
  // HardwareId.
  sys.hardware_id = "7e1b2c3d-4a5b-6c7d-8e9f-0a1b2c3d4e5f\n";
  return sys;
}

TEST(NewHostInfoTest, FixtureKvmGuest) {
  // POSIX zone strings count hours west of Greenwich as positive, so "XST-2" is two hours ahead of
  // UTC and boot time is rendered with "+02:00".
  ScopedZone zone("XST-2");
  FakeSystem sys = KvmNetwork();
  auto info = NewHostInfo(ProbeRoot{kData + "/debian-kvm", &sys});
  ASSERT_TRUE(info.ok()) << info.message();
  // HostID is expected without dashes, while HardwareId below keeps its dashes and its line break.
  EXPECT_EQ(info->HostID, "7e1b2c3d4a5b6c7d8e9f0a1b2c3d4e5f");
  EXPECT_EQ(info->HostName, "kvm-web<01>&co");
  EXPECT_EQ(info->OS, "linux");
  EXPECT_EQ(info->Platform, "debian");
  EXPECT_EQ(info->PlatformFamily, "debian");
  EXPECT_EQ(info->PlatformVersion, "12.5");
  EXPECT_EQ(info->VirtualSystem, "kvm");
  EXPECT_EQ(info->VirtualRole, "guest");
  EXPECT_EQ(info->KernelArch, "x86_64");
  EXPECT_EQ(info->KernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(info->TotalMemory, 16);
  EXPECT_EQ(info->CPUs, 2);
  EXPECT_EQ(info->CPUVendor, "GenuineIntel");
  EXPECT_EQ(info->HostIP, "10.0.2.15");
  EXPECT_EQ(json::FormatTime(info->BootTime), "2025-12-16T02:00:00+02:00");
  // `lo` has no hardware address and is therefore absent, which leaves two entries for three
  // interfaces.
  EXPECT_THAT(info->MacAddress, ElementsAre("52:54:00:12:34:56", "02:42:8a:1f:00:0b"));
  EXPECT_EQ(info->PrimaryMAC, "52:54:00:12:34:56");
  EXPECT_EQ(info->HardwareId, "7e1b2c3d-4a5b-6c7d-8e9f-0a1b2c3d4e5f\n");
  ASSERT_EQ(info->Partitions.size(), 2u);
  EXPECT_EQ(info->Partitions[1].Device, "tmpfs");
  // The options are split into separate strings in mount order; "size=1638400k" stays one entry.
  EXPECT_THAT(info->Partitions[1].Opts,
              ElementsAre("rw", "nosuid", "nodev", "size=1638400k", "mode=755"));

  // The whole record as `config` prints it, byte for byte.
  EXPECT_EQ(
      info->String(),
      R"({"HostID":"7e1b2c3d4a5b6c7d8e9f0a1b2c3d4e5f","HostName":"kvm-web\u003c01\u003e\u0026co",)"
      R"("OS":"linux","Platform":"debian","PlatformFamily":"debian","PlatformVersion":"12.5",)"
      R"("VirtualSystem":"kvm","VirtualRole":"guest","KernelArch":"x86_64",)"
      R"("KernelVersion":"6.1.0-18-amd64","TotalMemory":16,"CPUs":2,"CPUVendor":"GenuineIntel",)"
      R"("HostIP":"10.0.2.15","BootTime":"2025-12-16T02:00:00+02:00",)"
      R"("MacAddress":["52:54:00:12:34:56","02:42:8a:1f:00:0b"],"PrimaryMAC":"52:54:00:12:34:56",)"
      R"("HardwareId":"7e1b2c3d-4a5b-6c7d-8e9f-0a1b2c3d4e5f\n",)"
      R"("Partitions":[{"device":"/dev/vda1","mountpoint":"/","fstype":"ext4","opts":["rw","relatime","discard"]},)"
      R"({"device":"tmpfs","mountpoint":"/run","fstype":"tmpfs","opts":["rw","nosuid","nodev","size=1638400k","mode=755"]}]})");
}

TEST(NewHostInfoTest, FallbacksOfEachFailingProbe) {
  ScopedZone zone("UTC0");
  FakeSystem sys;  // no route, no interfaces, dmidecode failed
  sys.AddInterface("lo", {}, {"127.0.0.1"})
      .AddInterface("eth0", {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}, {"172.17.0.2"});
  auto info = NewHostInfo(ProbeRoot{kData + "/ubuntu-docker", &sys});
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->HostID, "0d9c8b7a6f5e4d3c2b1a0f9e8d7c6b5a");  // boot id, the last resort
  // This is the node name from FakeSystem's kernel identity, used as the fallback for the host
  // name.
  EXPECT_EQ(info->HostName, "uts-name");
  EXPECT_EQ(info->Platform, "ubuntu");
  EXPECT_EQ(info->PlatformFamily, "debian");
  EXPECT_EQ(info->PlatformVersion, "22.04");
  EXPECT_EQ(info->VirtualSystem, "docker");
  EXPECT_EQ(info->VirtualRole, "guest");
  // Failed memory and CPU counts are reported as -1, which keeps them apart from a genuine 0.
  EXPECT_EQ(info->TotalMemory, -1);
  EXPECT_EQ(info->CPUs, -1);
  EXPECT_EQ(info->CPUVendor, "");
  EXPECT_EQ(info->HostIP, "unknown");
  EXPECT_THAT(info->MacAddress, ElementsAre("02:42:ac:11:00:02"));
  // With HostIP "unknown" no interface address can match, so there is no primary MAC although eth0
  // is still listed.
  EXPECT_EQ(info->PrimaryMAC, "");
  EXPECT_EQ(info->HardwareId, "");
  EXPECT_THAT(info->Partitions, IsEmpty());
  EXPECT_EQ(json::FormatTime(info->BootTime), "2025-12-16T00:00:00Z");

  // A failed interface listing does not fail the record: the MAC list becomes the single entry
  // "unknown". An empty list would instead say that no interface has a hardware address.
  sys.interfaces_error = "netlink refused";
  info = NewHostInfo(ProbeRoot{kData + "/ubuntu-docker", &sys});
  ASSERT_TRUE(info.ok());
  EXPECT_THAT(info->MacAddress, ElementsAre("unknown"));
  EXPECT_EQ(info->PrimaryMAC, "");

  sys.interfaces_error.clear();
  // The listing works again, but one interface refuses its addresses. The MAC already known for
  // eth0 is dropped as well and the list falls back to "unknown".
  sys.failing_interface = "eth0";
  info = NewHostInfo(ProbeRoot{kData + "/ubuntu-docker", &sys});
  ASSERT_TRUE(info.ok());
  EXPECT_THAT(info->MacAddress, ElementsAre("unknown"));
}

TEST(NewHostInfoTest, OperatingSystemFailureFailsTheWhole) {
  // The fake system answers every query here, so the first failure can come only from the empty
  // directory tree.
  FakeSystem sys = KvmNetwork();
  TempTree empty;  // no identifier, no boot time
  auto info = NewHostInfo(ProbeRoot{empty.root(), &sys});
  EXPECT_FALSE(info.ok());

  // Now the files are the ones that succeed in FixtureKvmGuest, which leaves the kernel identity
  // as the only cause. Its message must arrive without an added prefix.
  sys.uname_error = "cannot read kernel identity: denied";
  info = NewHostInfo(ProbeRoot{kData + "/debian-kvm", &sys});
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.message(), "cannot read kernel identity: denied");
}

// MacAddress, PrimaryMAC, CPUVendor and both virtualization fields are left at their defaults on
// purpose, so the JSON tests show how unset members are written.
HostInfo LoopbackOnlyHost() {
  HostInfo h;
  h.HostID = "9b2f6c1e0d3a4b5c8d7e6f5a4b3c2d1e";
  h.HostName = "edge<1>&";
  h.OS = "linux";
  h.Platform = "alpine";
  h.PlatformFamily = "alpine";
  h.PlatformVersion = "3.19.1";
  h.KernelArch = "aarch64";
  h.KernelVersion = "6.6.14-0-lts";
  h.TotalMemory = 0;
  h.CPUs = 4;
  h.HostIP = "unknown";
  // 1700000000 is 2023-11-14T22:13:20 UTC; five hours west of it the record must print
  // 17:13:20-05:00.
  h.BootTime = At(1700000000, -5 * 3600);
  h.HardwareId = "";
  h.Partitions = {PartitionInfo{"/dev/mmcblk0p2", "/", "ext4", {"rw", "noatime"}}};
  return h;
}

TEST(HostInfoJsonTest, CompactIndentedAndRequestBody) {
  const HostInfo h = LoopbackOnlyHost();
  const std::string compact =
      R"({"HostID":"9b2f6c1e0d3a4b5c8d7e6f5a4b3c2d1e","HostName":"edge\u003c1\u003e\u0026","OS":"linux",)"
      R"("Platform":"alpine","PlatformFamily":"alpine","PlatformVersion":"3.19.1","VirtualSystem":"",)"
      R"("VirtualRole":"","KernelArch":"aarch64","KernelVersion":"6.6.14-0-lts","TotalMemory":0,"CPUs":4,)"
      R"("CPUVendor":"","HostIP":"unknown","BootTime":"2023-11-14T17:13:20-05:00","MacAddress":null,)"
      R"("PrimaryMAC":"","HardwareId":"","Partitions":[{"device":"/dev/mmcblk0p2","mountpoint":"/",)"
      R"("fstype":"ext4","opts":["rw","noatime"]}]})";
  EXPECT_EQ(h.String(), compact);

  // Same fields, order and escaping as the compact form, with two spaces per level, one space
  // after each colon and no line break after the closing brace.
  EXPECT_EQ(h.Indented(),
            "{\n"
            "  \"HostID\": \"9b2f6c1e0d3a4b5c8d7e6f5a4b3c2d1e\",\n"
            "  \"HostName\": \"edge\\u003c1\\u003e\\u0026\",\n"
            "  \"OS\": \"linux\",\n"
            "  \"Platform\": \"alpine\",\n"
            "  \"PlatformFamily\": \"alpine\",\n"
            "  \"PlatformVersion\": \"3.19.1\",\n"
            "  \"VirtualSystem\": \"\",\n"
            "  \"VirtualRole\": \"\",\n"
            "  \"KernelArch\": \"aarch64\",\n"
            "  \"KernelVersion\": \"6.6.14-0-lts\",\n"
            "  \"TotalMemory\": 0,\n"
            "  \"CPUs\": 4,\n"
            "  \"CPUVendor\": \"\",\n"
            "  \"HostIP\": \"unknown\",\n"
            "  \"BootTime\": \"2023-11-14T17:13:20-05:00\",\n"
            "  \"MacAddress\": null,\n"
            "  \"PrimaryMAC\": \"\",\n"
            "  \"HardwareId\": \"\",\n"
            "  \"Partitions\": [\n"
            "    {\n"
            "      \"device\": \"/dev/mmcblk0p2\",\n"
            "      \"mountpoint\": \"/\",\n"
            "      \"fstype\": \"ext4\",\n"
            "      \"opts\": [\n"
            "        \"rw\",\n"
            "        \"noatime\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");

  // The request body differs from the record in three ways: its keys are lower case with
  // underscores, <, > and & are written unescaped, and the text ends with a line break.
  // `public_ip` stays empty and `updated` holds the year 1 zero time, because From has no host
  // fact for either.
  EXPECT_EQ(
      DeviceInfoRequest::From(h).Bytes(),
      R"({"hostname":"edge<1>&","local_ip":"unknown","public_ip":"","host_id":"9b2f6c1e0d3a4b5c8d7e6f5a4b3c2d1e",)"
      R"("os":"linux","platform":"alpine","platform_family":"alpine","platform_version":"3.19.1",)"
      R"("kernel_arch":"aarch64","kernel_version":"6.6.14-0-lts","virtual_system":"","virtual_role":"",)"
      R"("total_memory":0,"cpus":4,"cpu_vendor":"","mac_address":null,"hardware_id":"",)"
      R"("partitions":[{"device":"/dev/mmcblk0p2","mountpoint":"/","fstype":"ext4","opts":["rw","noatime"]}],)"
      R"("updated":"0001-01-01T00:00:00Z"})"
      "\n");
}

TEST(HostInfoJsonTest, RequestCarriesHostFactsNotBootTimeOrPrimaryMac) {
  HostInfo h = LoopbackOnlyHost();
  h.HostID = "host-uuid-from-identity";
  h.HostIP = "10.0.2.15";
  h.TotalMemory = 16;
  // A negative count has to pass through as -1 in both forms instead of being clamped or left out.
  h.CPUs = -1;
  h.MacAddress = {"52:54:00:12:34:56"};
  h.PrimaryMAC = "52:54:00:12:34:56";
  h.HardwareId = "7e1b2c3d-4a5b-6c7d-8e9f-0a1b2c3d4e5f\n";
  // Partitions was assigned before and is now emptied, which gives [] in the body, in contrast to
  // the null of a MacAddress that was never assigned.
  h.Partitions.clear();
  const std::string body = DeviceInfoRequest::From(h).Bytes();
  EXPECT_EQ(
      body,
      R"({"hostname":"edge<1>&","local_ip":"10.0.2.15","public_ip":"","host_id":"host-uuid-from-identity",)"
      R"("os":"linux","platform":"alpine","platform_family":"alpine","platform_version":"3.19.1",)"
      R"("kernel_arch":"aarch64","kernel_version":"6.6.14-0-lts","virtual_system":"","virtual_role":"",)"
      R"("total_memory":16,"cpus":-1,"cpu_vendor":"","mac_address":["52:54:00:12:34:56"],)"
      R"("hardware_id":"7e1b2c3d-4a5b-6c7d-8e9f-0a1b2c3d4e5f\n","partitions":[],)"
      R"("updated":"0001-01-01T00:00:00Z"})"
      "\n");
  // The same record is checked in its own form too, so that the request and the record cannot
  // drift apart on these values.
  EXPECT_THAT(h.String(), ::testing::HasSubstr(R"("TotalMemory":16,"CPUs":-1,)"));
  EXPECT_THAT(h.String(),
              ::testing::HasSubstr(R"("HardwareId":"7e1b2c3d-4a5b-6c7d-8e9f-0a1b2c3d4e5f\n")"));
}

// The real host, with only the hardware UUID command faked so no password prompt can appear.
class NoDmidecode : public System {
 public:
  // An empty string is also what a failed UUID command yields, so the record is built as on a host
  // without the tool. The other queries are inherited and go to the real system.
  std::string HardwareId() override { return ""; }
};

TEST(NewHostInfoTest, SmokeOnThisMachine) {
  NoDmidecode sys;
  auto info = NewHostInfo(ProbeRoot{"/", &sys});
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->OS, "linux");
  EXPECT_FALSE(info->HostName.empty());
  EXPECT_FALSE(info->KernelVersion.empty());
  EXPECT_FALSE(info->KernelArch.empty());
  EXPECT_FALSE(info->HostID.empty());
  // Whatever source supplied the identifier, its dashes must have been removed.
  EXPECT_EQ(info->HostID.find('-'), std::string::npos);
  // The lower bounds exclude the -1 of a failed probe; a memory value of 0 is accepted.
  EXPECT_GE(info->TotalMemory, 0);
  EXPECT_GE(info->CPUs, 1);
  // This holds without a network route as well, because the address then reads "unknown".
  EXPECT_FALSE(info->HostIP.empty());
  EXPECT_FALSE(info->Partitions.empty());
  EXPECT_GT(info->BootTime.seconds.time_since_epoch().count(), 0);
  // Both forms are valid JSON and name every field.
  auto compact = thalonlite::json::Parse(info->String());
  ASSERT_TRUE(compact.ok()) << compact.message();
  // The request drops BootTime and PrimaryMAC and adds `public_ip` and `updated`, so both objects
  // have 19 members: 19 - 2 + 2.
  EXPECT_EQ(compact->size(), 19u);
  auto body = thalonlite::json::Parse(DeviceInfoRequest::From(*info).Bytes());
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(body->size(), 19u);
  EXPECT_TRUE(thalonlite::json::Parse(info->Indented()).ok());
}

}  // namespace
}  // namespace rovuduv::hostinfo
