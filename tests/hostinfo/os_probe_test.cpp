/*
 * Checks what is learned about the operating system from files: distribution and family,
 * virtualization, host identifier, and the combined ProbeOs result. Most tests are tables whose
 * `build` function writes a few files into a new temporary tree; the reader is then given that
 * tree's root in place of `/`. Together the cases fix the order in which sources are consulted and
 * the way their text is cleaned up. ProbeOs additionally takes a System for the kernel identity,
 * and the last test shows which inputs it cannot do without.
 */
#include "hostinfo/os_probe.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "hostinfo/fake_system.hpp"
#include "hostinfo/temp_tree.hpp"

namespace rovuduv::hostinfo {
namespace {

using testing::FakeSystem;
using testing::TempTree;

// `id` and `id_like` correspond to the ID and ID_LIKE values of os-release; an empty `family`
// means that neither could be placed.
struct FamilyCase {
  const char* id;
  const char* id_like;
  const char* family;
};

TEST(PlatformFamilyTest, FamiliesAsOperatorsKnowThem) {
  // The row "Ubuntu" demands matching without regard to case, and "homebrew-os" with no ID_LIKE
  // must give an empty family rather than its own name.
  const FamilyCase cases[] = {
      {"debian", "", "debian"},
      {"ubuntu", "debian", "debian"},
      {"raspbian", "debian", "debian"},
      {"linuxmint", "ubuntu", "debian"},
      {"pop", "ubuntu debian", "debian"},
      {"kali", "debian", "debian"},
      {"rhel", "fedora", "rhel"},
      {"centos", "rhel fedora", "rhel"},
      {"fedora", "", "rhel"},
      {"rocky", "rhel centos fedora", "rhel"},
      {"almalinux", "rhel centos fedora", "rhel"},
      {"ol", "fedora", "rhel"},
      {"amzn", "centos rhel fedora", "rhel"},
      {"sles", "suse", "suse"},
      {"opensuse-leap", "suse opensuse", "suse"},
      {"opensuse-tumbleweed", "opensuse suse", "suse"},
      {"arch", "", "arch"},
      {"manjaro", "arch", "arch"},
      {"endeavouros", "arch", "arch"},
      {"alpine", "", "alpine"},
      {"gentoo", "", "gentoo"},
      {"slackware", "", "slackware"},
      // Derivatives unknown by name are placed by ID_LIKE, in its order.
      {"someubuntu", "ubuntu debian", "debian"},
      {"mycorp-el", "rhel", "rhel"},
      {"Ubuntu", "", "debian"},
      {"homebrew-os", "", ""},
  };
  for (const auto& c : cases) {
    // The ids are streamed into the message because all rows share one test and a bare mismatch
    // would not tell which row failed.
    EXPECT_EQ(PlatformFamily(c.id, c.id_like), c.family) << c.id << " like " << c.id_like;
  }
}

struct PlatformCase {
  const char* name;
  std::function<void(TempTree&)> build;
  PlatformFacts want;
};

TEST(ReadPlatformTest, ReleaseFiles) {
  const PlatformCase cases[] = {
      {"UbuntuQuotedValues",
       [](TempTree& t) {
         // The surrounding double quotes are not part of the value: VERSION_ID="22.04" must give
         // 22.04. PRETTY_NAME carries the longer 22.04.4, which must not be picked up.
         t.Write("/etc/os-release",
                 "NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\nID=ubuntu\nID_LIKE=debian\n"
                 "PRETTY_NAME=\"Ubuntu 22.04.4 LTS\"\n");
       },
       {"ubuntu", "debian", "22.04"}},
      {"DebianPointReleaseFromDebianVersion",
       [](TempTree& t) {
         // os-release has just the major number 12, so the more exact 12.5 from debian_version
         // takes precedence.
         t.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"12\"\n")
             .Write("/etc/debian_version", "12.5\n");
       },
       {"debian", "debian", "12.5"}},
      {"DebianTestingKeepsVersionId",
       [](TempTree& t) {
         // Testing releases put a code name in debian_version; as that is no version number, 13
         // from os-release stays.
         t.Write("/etc/os-release", "ID=debian\nVERSION_ID=\"13\"\n")
             .Write("/etc/debian_version", "trixie/sid\n");
       },
       {"debian", "debian", "13"}},
      {"RockySingleQuotesAndComments",
       [](TempTree& t) {
         // Single quotes are stripped like double ones, and the comment line is skipped.
         t.Write("/etc/os-release",
                 "# generated\nID='rocky'\nID_LIKE='rhel centos fedora'\nVERSION_ID='9.3'\n");
       },
       {"rocky", "rhel", "9.3"}},
      {"UsrLibWhenEtcMissing",
       [](TempTree& t) {
         // os-release is also read from /usr/lib when there is none under /etc.
         t.Write("/usr/lib/os-release", "ID=opensuse-leap\nVERSION_ID=\"15.5\"\n");
       },
       {"opensuse-leap", "suse", "15.5"}},
      {"RedhatReleaseOnly",
       [](TempTree& t) {
         // Without os-release the name and version are taken from the free text: the version is
         // the word after "release", here 7.9.2009, without the trailing "(Core)".
         t.Write("/etc/redhat-release", "CentOS Linux release 7.9.2009 (Core)\n");
       },
       {"centos", "rhel", "7.9.2009"}},
      {"RedHatEnterprise",
       [](TempTree& t) {
         // The several words "Red Hat Enterprise Linux Server" have to be reduced to the id
         // `rhel`, which os-release would give.
         t.Write("/etc/redhat-release",
                 "Red Hat Enterprise Linux Server release 6.10 (Santiago)\n");
       },
       {"rhel", "rhel", "6.10"}},
      {"LsbRelease",
       [](TempTree& t) {
         // This file uses the DISTRIB_ keys, and its capitalised "Ubuntu" must come out as
         // `ubuntu`.
         t.Write("/etc/lsb-release", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=14.04\n");
       },
       {"ubuntu", "debian", "14.04"}},
      {"AlpineRelease",
       [](TempTree& t) { t.Write("/etc/alpine-release", "3.19.1\n"); },
       {"alpine", "alpine", "3.19.1"}},
      {"NothingKnown", [](TempTree&) {}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    // A new tree for each row keeps one case's files from being found by the next.
    TempTree tree;
    c.build(tree);
    PlatformFacts got = ReadPlatform(tree.root());
    EXPECT_EQ(got.name, c.want.name) << c.name;
    EXPECT_EQ(got.family, c.want.family) << c.name;
    EXPECT_EQ(got.version, c.want.version) << c.name;
  }
}

// `want` holds the system and the role. Both are empty when nothing points to virtualization, and
// the role "host" marks a machine that runs guests itself.
struct VirtCase {
  const char* name;
  std::function<void(TempTree&)> build;
  Virtualization want;
};

// The `hypervisor` flag is set by the virtual machine's CPU; the model name alone, an ordinary
// Xeon, would not give a guest away.
constexpr char kKvmCpuinfo[] =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel Xeon Processor (Skylake)\n"
    "flags\t\t: fpu vme de pse tsc msr hypervisor lahf_lm\n\n";

TEST(DetectVirtualizationTest, Evidence) {
  const VirtCase cases[] = {
      {"BareMetal",
       [](TempTree& t) {
         // The counterpart to the other rows: no hypervisor flag, and a control group path that
         // names no container runtime.
         t.Write("/proc/cpuinfo", "processor\t: 0\nflags\t\t: fpu vme\n")
             .Write("/proc/1/cgroup", "0::/init.scope\n");
       },
       {"", ""}},
      {"DockerEnvFile", [](TempTree& t) { t.Write("/.dockerenv", ""); }, {"docker", "guest"}},
      {"PodmanContainerEnvFile",
       [](TempTree& t) { t.Write("/run/.containerenv", ""); },
       {"podman", "guest"}},
      {"LxcByInitEnvironment",
       [](TempTree& t) {
         // The explicit length is needed because environ separates entries with NUL bytes, at
         // which a plain C string would end. The three entries take 10 + 14 + 11 = 35 bytes, each
         // counted with its NUL.
         t.Write("/proc/1/environ", std::string("PATH=/bin\0container=lxc\0TERM=linux\0", 35));
       },
       {"lxc", "guest"}},
      {"NspawnBySystemdMarker",
       [](TempTree& t) { t.Write("/run/systemd/container", "systemd-nspawn\n"); },
       {"systemd-nspawn", "guest"}},
      {"DockerByCgroupV1",
       [](TempTree& t) {
         // In this older layout each controller has its own line, and the runtime shows as a path
         // component instead of the `docker-….scope` name used in the next row.
         t.Write("/proc/1/cgroup", "12:pids:/docker/3f1c0a9b\n11:cpu:/docker/3f1c0a9b\n");
       },
       {"docker", "guest"}},
      {"DockerBySystemdScope",
       [](TempTree& t) { t.Write("/proc/1/cgroup", "0::/system.slice/docker-3f1c0a9b.scope\n"); },
       {"docker", "guest"}},
      {"LxcByCgroup",
       [](TempTree& t) { t.Write("/proc/1/cgroup", "0::/lxc.payload.web01/init.scope\n"); },
       {"lxc", "guest"}},
      {"PodmanByCgroup",
       [](TempTree& t) { t.Write("/proc/1/cgroup", "0::/machine.slice/libpod-3f1c0a9b.scope\n"); },
       {"podman", "guest"}},
      {"ContainerBeatsHypervisor",
       [](TempTree& t) {
         // A container inside a virtual machine sees evidence of both. The container has to win,
         // since it is the innermost layer.
         t.Write("/.dockerenv", "")
             .Write("/sys/class/dmi/id/sys_vendor", "QEMU\n")
             .Write("/proc/cpuinfo", kKvmCpuinfo);
       },
       {"docker", "guest"}},
      {"KvmByDmi",
       [](TempTree& t) {
         // The manufacturer string is QEMU, but the reported system is `kvm`.
         t.Write("/sys/class/dmi/id/sys_vendor", "QEMU\n")
             .Write("/sys/class/dmi/id/product_name", "Standard PC (Q35 + ICH9, 2009)\n")
             .Write("/proc/cpuinfo", kKvmCpuinfo);
       },
       {"kvm", "guest"}},
      {"VmwareByDmi",
       [](TempTree& t) {
         t.Write("/sys/class/dmi/id/sys_vendor", "VMware, Inc.\n")
             .Write("/sys/class/dmi/id/product_name", "VMware Virtual Platform\n");
       },
       {"vmware", "guest"}},
      {"VirtualBoxByDmi",
       [](TempTree& t) {
         // The vendor string does not contain the product's name, so the result has to be mapped
         // to `virtualbox`.
         t.Write("/sys/class/dmi/id/sys_vendor", "innotek GmbH\n")
             .Write("/sys/class/dmi/id/product_name", "VirtualBox\n");
       },
       {"virtualbox", "guest"}},
      {"HyperVByDmi",
       [](TempTree& t) {
         // The vendor alone does not decide here; the product name "Virtual Machine" is what makes
         // it Hyper-V, as the next row shows.
         t.Write("/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n")
             .Write("/sys/class/dmi/id/product_name", "Virtual Machine\n");
       },
       {"hyper-v", "guest"}},
      {"MicrosoftHardwareIsNoGuest",
       [](TempTree& t) {
         // Same vendor string as a Hyper-V guest, but a physical laptop, so both fields must stay
         // empty.
         t.Write("/sys/class/dmi/id/sys_vendor", "Microsoft Corporation\n")
             .Write("/sys/class/dmi/id/product_name", "Surface Laptop 5\n");
       },
       {"", ""}},
      {"XenGuestByProc",
       [](TempTree& t) { t.Write("/proc/xen/capabilities", "\n"); },
       {"xen", "guest"}},
      {"XenHostByProc",
       [](TempTree& t) { t.Write("/proc/xen/capabilities", "control_d\n"); },
       {"xen", "host"}},
      {"XenBySysHypervisor",
       [](TempTree& t) { t.Write("/sys/hypervisor/type", "xen\n"); },
       {"xen", "guest"}},
      {"QemuModelNameWithHypervisorFlag",
       [](TempTree& t) {
         // There are no DMI files in this tree, so the CPU description has to be enough.
         t.Write("/proc/cpuinfo",
                 "processor\t: 0\nmodel name\t: QEMU Virtual CPU version 2.5+\nflags\t\t: fpu "
                 "hypervisor\n");
       },
       {"kvm", "guest"}},
      {"KvmHostByModules",
       [](TempTree& t) {
         // Loaded kvm modules with no sign of a guest mean that this machine can run guests
         // itself, hence the role "host".
         t.Write("/proc/modules",
                 "kvm_intel 380928 0 - Live 0x0\nkvm 1142784 1 kvm_intel, Live 0x0\n");
       },
       {"kvm", "host"}},
  };
  for (const auto& c : cases) {
    TempTree tree;
    c.build(tree);
    Virtualization got = DetectVirtualization(tree.root());
    EXPECT_EQ(got.system, c.want.system) << c.name;
    EXPECT_EQ(got.role, c.want.role) << c.name;
  }
}

TEST(ReadHostIdentifierTest, FallsBackFromProductUuidToMachineIdToBootId) {
  struct Case {
    const char* name;
    std::function<void(TempTree&)> build;
    const char* want;
  };
  const Case cases[] = {
      {"ProductUuidFirst",
       [](TempTree& t) {
         // All three sources are present and differ, so the result shows which one comes first.
         // The upper-case UUID is expected in lower case, with its dashes kept and the line break
         // removed.
         t.Write("/sys/class/dmi/id/product_uuid", "4C4C4544-0042-3510-8052-B4C04F4D4E32\n")
             .Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n")
             .Write("/proc/sys/kernel/random/boot_id", "b3e0f6a2-1c1d-4e5f-9a8b-7c6d5e4f3a2b\n");
       },
       "4c4c4544-0042-3510-8052-b4c04f4d4e32"},
      {"MachineIdWithoutDmi",
       [](TempTree& t) {
         // Letters are lowered here too, but no dashes are inserted: the 32 digits stay in one
         // run.
         t.Write("/etc/machine-id", "0123456789ABCDEF0123456789abcdef\n")
             .Write("/proc/sys/kernel/random/boot_id", "b3e0f6a2-1c1d-4e5f-9a8b-7c6d5e4f3a2b\n");
       },
       "0123456789abcdef0123456789abcdef"},
      {"EmptyMachineIdFallsThrough",
       [](TempTree& t) {
         // A file holding just a line break counts as having no identifier, so the boot id is
         // used.
         t.Write("/etc/machine-id", "\n")
             .Write("/proc/sys/kernel/random/boot_id", "B3E0F6A2-1C1D-4E5F-9A8B-7C6D5E4F3A2B\n");
       },
       "b3e0f6a2-1c1d-4e5f-9a8b-7c6d5e4f3a2b"},
  };
  for (const auto& c : cases) {
    TempTree tree;
    c.build(tree);
    auto got = ReadHostIdentifier(tree.root());
    // ASSERT stops the whole table at a failing row, because dereferencing `got` without a value
    // would be invalid.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.message();
    EXPECT_EQ(*got, c.want) << c.name;
  }

  // With none of the sources present the call has to report an error rather than return an empty
  // identifier.
  TempTree empty;
  auto none = ReadHostIdentifier(empty.root());
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.message().starts_with("cannot read host identifier: ")) << none.message();
}

TEST(ProbeOsTest, AllOrNothing) {
  TempTree tree;
  // `btime` stands between other lines of /proc/stat, so it has to be found by its key and not by
  // its position.
  tree.Write("/etc/os-release", "ID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n")
      .Write("/etc/machine-id", "0123456789abcdef0123456789abcdef\n")
      .Write("/proc/stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 5\n")
      .Write("/proc/sys/kernel/hostname", "web-01\n");
  // The defaults supply the kernel identity: node name "uts-name", release "6.1.0-18-amd64" and
  // machine "x86_64".
  FakeSystem sys;
  auto got = ProbeOs(tree.root(), sys);
  ASSERT_TRUE(got.ok()) << got.message();
  // The file's "web-01" takes precedence over the kernel's "uts-name".
  EXPECT_EQ(got->hostname, "web-01");
  EXPECT_EQ(got->os, "linux");
  EXPECT_EQ(got->kernel_arch, "x86_64");
  EXPECT_EQ(got->kernel_version, "6.1.0-18-amd64");
  EXPECT_EQ(got->boot_time, 1700000000);
  EXPECT_EQ(got->platform.name, "ubuntu");

  // Without a host name file the kernel's node name serves.
  TempTree no_name;
  // There is no release file here either, so an unidentified platform does not make the probe
  // fail. The short "ab" shows that the identifier's length is not checked.
  no_name.Write("/etc/machine-id", "ab\n").Write("/proc/stat", "btime 1\n");
  got = ProbeOs(no_name.root(), sys);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->hostname, "uts-name");

  TempTree no_btime;
  // /proc/stat exists but has no `btime` line, which must count as a failure and not as a boot
  // time of 0.
  no_btime.Write("/etc/machine-id", "ab\n").Write("/proc/stat", "cpu 1 2 3\n");
  EXPECT_FALSE(ProbeOs(no_btime.root(), sys).ok());

  TempTree no_id;
  no_id.Write("/proc/stat", "btime 1\n");
  EXPECT_FALSE(ProbeOs(no_id.root(), sys).ok());

  // Uses the complete tree from the start of the test, so the kernel identity is the only thing
  // that can fail, and its message has to come back unchanged.
  FakeSystem broken;
  broken.uname_error = "cannot read kernel identity: boom";
  auto failed = ProbeOs(tree.root(), broken);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "cannot read kernel identity: boom");
}

}  // namespace
}  // namespace rovuduv::hostinfo
