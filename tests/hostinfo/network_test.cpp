/*
 * Covers the network side of the host record: formatting hardware and IPv4 addresses, reading a
 * link-layer socket address, and choosing the MAC address that belongs to the primary IP. macAddr
 * is driven through FakeSystem, where interface order, missing hardware addresses and failing
 * listings can be arranged freely. The rule that most cases circle around is that the last
 * interface carrying the primary address decides. The final tests use the machine's real
 * interfaces and so check only what holds on an ordinary Linux host.
 */
#include "hostinfo/network.hpp"

#include <netpacket/packet.h>
#include <sys/socket.h>
#include <algorithm>
#include <cstddef>

#include <arpa/inet.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hostinfo/fake_system.hpp"

namespace rovuduv::hostinfo {
namespace {

using ::testing::ElementsAre;
using testing::FakeSystem;
using ::testing::IsEmpty;

const std::vector<uint8_t> kMacA = {0x02, 0x42, 0xac, 0x11, 0x00, 0x02};
// The upper-case hex digits here and in kMacD are only source notation; the expected texts show
// that output is in lower case.
const std::vector<uint8_t> kMacB = {0x52, 0x54, 0x00, 0xAB, 0xCD, 0xEF};
const std::vector<uint8_t> kMacC = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
const std::vector<uint8_t> kMacD = {0xf8, 0x75, 0xa4, 0xFF, 0x00, 0x01};

TEST(HardwareAddrTextTest, LowerCaseColonSeparatedBytes) {
  EXPECT_EQ(HardwareAddrText(kMacB), "52:54:00:ab:cd:ef");
  // Six bytes take two digits each plus five colons: 6 * 2 + 5 = 17, so no separator trails.
  EXPECT_EQ(HardwareAddrText(kMacB).size(), 17u);
  EXPECT_EQ(HardwareAddrText({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}),
            "00:01:02:03:04:05:06:07");
  EXPECT_EQ(HardwareAddrText({}), "");
}

// A link-layer entry as the interface listing lays it out for long addresses: the address
// runs past the 8 bytes that sockaddr_ll declares, inside the same entry.
TEST(LinkAddressTest, EveryByteOfTheAddressLength) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* text;
  };
  const Case cases[] = {
      {{0x52, 0x54, 0x00, 0xab, 0xcd, 0xef}, "52:54:00:ab:cd:ef"},
      // InfiniBand: 4 bytes of queue pair number, then the 16-byte port GID.
      {{0x80, 0x00, 0x02, 0x08, 0xfe, 0x80, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x02, 0xc9, 0x03, 0x00, 0x0a, 0x5b, 0x21},
       "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:5b:21"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    // The 32 spare bytes give long addresses room: sll_addr starts at offset 12, so a 20-byte
    // address ends at 32, beyond the 20 bytes of the structure itself. The alignment is needed
    // because the buffer is accessed as a sockaddr_ll.
    alignas(sockaddr_ll) unsigned char storage[sizeof(sockaddr_ll) + 32] = {};
    auto* ll = reinterpret_cast<sockaddr_ll*>(storage);
    ll->sll_family = AF_PACKET;
    // The length field tells the reader how many bytes to take; with 0 the result must be empty.
    ll->sll_halen = static_cast<unsigned char>(c.bytes.size());
    // Copies through the buffer rather than through `ll->sll_addr`, whose declared array has just
    // 8 elements.
    std::copy(c.bytes.begin(), c.bytes.end(), storage + offsetof(sockaddr_ll, sll_addr));
    const std::vector<uint8_t> got = LinkAddressBytes(ll);
    EXPECT_EQ(got, c.bytes);
    EXPECT_EQ(HardwareAddrText(got), c.text);
  }
}

TEST(IPv4TextTest, FourBytesAndMappedFormOnly) {
  EXPECT_EQ(IPv4Text({10, 0, 2, 15}), "10.0.2.15");
  EXPECT_EQ(IPv4Text({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 7}), "192.168.1.7");
  // Ends in the same four bytes as the line above but lacks the ten zero bytes and ff ff of the
  // mapped form, so it is plain IPv6 and gives an empty text.
  EXPECT_EQ(IPv4Text({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 168, 1, 7}), "");
  EXPECT_EQ(IPv4Text({1, 2, 3}), "");
}

// One arrangement of interfaces with its expected outcome. `build` fills a fresh FakeSystem, and
// `name` also becomes the suffix of the generated test, so it has to be unique and made of
// letters, digits or underscores.
struct MacCase {
  const char* name;
  std::function<void(FakeSystem&)> build;
  std::string primary_ip;
  std::string want_primary;
  std::vector<std::string> want_all;
};

class MacAddrTest : public ::testing::TestWithParam<MacCase> {};

TEST_P(MacAddrTest, PicksPrimaryAndListsInterfaces) {
  const MacCase& c = GetParam();
  FakeSystem sys;
  c.build(sys);
  // The primary address is passed in separately; FakeSystem's own `primary_ip` stays empty and
  // plays no part.
  auto got = macAddr(sys, c.primary_ip);
  ASSERT_TRUE(got.ok()) << got.message();
  EXPECT_EQ(got->primary, c.want_primary);
  EXPECT_EQ(got->all, c.want_all);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacAddrTest,
    ::testing::Values(
        MacCase{
            "SecondAndFourthCarryPrimaryFourthWins",
            [](FakeSystem& s) {
              s.AddInterface("lo", {}, {"127.0.0.1"})
                  .AddInterface("eth0", kMacA, {"10.0.0.5"})
                  .AddInterface("eth1", kMacB, {"192.168.1.2"})
                  .AddInterface("br0", kMacC, {"10.0.0.5"})
                  .AddInterface("eth2", kMacD, {});
            },
            "10.0.0.5",
            "00:1b:21:0a:0b:0c",
            {"02:42:ac:11:00:02", "52:54:00:ab:cd:ef", "00:1b:21:0a:0b:0c", "f8:75:a4:ff:00:01"}},
        MacCase{"TunnelWithoutHardwareAddressCarriesPrimary",
                [](FakeSystem& s) {
                  // The matching interface has no hardware address, so the primary is empty;
                  // eth0's MAC must not be offered in its place.
                  s.AddInterface("lo", {}, {"127.0.0.1"})
                      .AddInterface("eth0", kMacA, {"172.17.0.2"})
                      .AddInterface("tun0", {}, {"10.8.0.6"});
                },
                "10.8.0.6",
                "",
                {"02:42:ac:11:00:02"}},
        MacCase{
            "LaterInterfaceWithoutAddressStillWins",
            [](FakeSystem& s) {
              // eth0 matches first and would give a MAC, yet the later tun0 overwrites it with an
              // empty one. Stopping at the first match, or skipping interfaces without a hardware
              // address, would break this case.
              s.AddInterface("eth0", kMacA, {"10.8.0.6"}).AddInterface("tun0", {}, {"10.8.0.6"});
            },
            "10.8.0.6",
            "",
            {"02:42:ac:11:00:02"}},
        MacCase{"NoRouteListsInterfacesWithoutPrimary",
                [](FakeSystem& s) {
                  // "unknown" is the text used when no primary address was found. It equals no
                  // interface address, so the list is complete and the primary empty.
                  s.AddInterface("lo", {}, {"127.0.0.1"})
                      .AddInterface("eth0", kMacA, {"10.0.0.5"})
                      .AddInterface("eth1", kMacB, {});
                },
                "unknown",
                "",
                {"02:42:ac:11:00:02", "52:54:00:ab:cd:ef"}},
        MacCase{"OnlyLoopbackGivesEmptyList",
                [](FakeSystem& s) { s.AddInterface("lo", {}, {"127.0.0.1"}); },
                "127.0.0.1",
                "",
                {}},
        MacCase{"NoInterfacesAtAll", [](FakeSystem&) {}, "10.0.0.5", "", {}},
        MacCase{
            "PrimaryOnFirstInterfaceOnly",
            [](FakeSystem& s) {
              // A later interface with a different address leaves the earlier match in place.
              s.AddInterface("eth0", kMacA, {"10.0.0.5"}).AddInterface("eth1", kMacB, {"10.0.0.6"});
            },
            "10.0.0.5",
            "02:42:ac:11:00:02",
            {"02:42:ac:11:00:02", "52:54:00:ab:cd:ef"}}),
    [](const auto& info) { return std::string(info.param.name); });

// If eth1 or eth2 were accepted, its MAC would replace eth0's because the last match wins.
// Expecting eth0 therefore rules out both of them.
TEST(MacAddrKindsTest, MappedAddressMatchesOtherKindsAndIPv6DoNot) {
  FakeSystem sys;
  sys.AddInterface("eth0", kMacA, {})
      .AddInterface("eth1", kMacB, {})
      .AddInterface("eth2", kMacC, {});
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  const std::vector<uint8_t> v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 5};
  // Replaces the empty list made by AddInterface, which can produce nothing but four-byte
  // addresses of kind IPNet.
  sys.addresses["eth0"] = {NetAddress{NetAddress::Kind::IP, mapped}};
  // The bytes are exactly the primary address; the kind alone has to exclude it.
  sys.addresses["eth1"] = {NetAddress{NetAddress::Kind::Other, {10, 0, 0, 5}}};
  sys.addresses["eth2"] = {NetAddress{NetAddress::Kind::IPNet, v6}};
  auto got = macAddr(sys, "10.0.0.5");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->primary, "02:42:ac:11:00:02");
  EXPECT_EQ(got->all.size(), 3u);
}

TEST(MacAddrFailureTest, ListingErrorsFailTheWholeStep) {
  FakeSystem sys;
  sys.interfaces_error = "netlink refused";
  auto got = macAddr(sys, "10.0.0.5");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "netlink refused");

  FakeSystem one_bad;
  // eth0 has already matched when eth1 fails, and even so no partial result may be returned.
  one_bad.AddInterface("eth0", kMacA, {"10.0.0.5"}).AddInterface("eth1", kMacB, {});
  one_bad.failing_interface = "eth1";
  got = macAddr(one_bad, "10.0.0.5");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(),
            "cannot retrieve list of unicast interface addresses for network interface: address "
            "listing refused");
}

// The real listings on this machine.
TEST(HostNetworkTest, PrimaryAddressIsDottedIPv4) {
  auto ip = getPrimaryIP();
  // A machine without a route is a legitimate environment: the error text is still checked, then
  // the test is skipped instead of failing.
  if (!ip.ok()) {
    EXPECT_THAT(ip.message(),
                ::testing::StartsWith("cannot dial connection to retrieve primary IP address: "));
    GTEST_SKIP() << "no IPv4 route here: " << ip.message();
  }
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, ip->c_str(), &a), 1) << *ip;
}

TEST(HostNetworkTest, InterfacesInIndexOrderLoopbackWithoutHardwareAddress) {
  auto ifaces = ListInterfaces();
  ASSERT_TRUE(ifaces.ok()) << ifaces.message();
  ASSERT_FALSE(ifaces->empty());
  // Strictly increasing indexes also rule out an interface being listed twice.
  for (size_t i = 1; i < ifaces->size(); ++i) EXPECT_LT((*ifaces)[i - 1].index, (*ifaces)[i].index);
  for (const auto& iface : *ifaces) {
    auto addrs = ListAddresses(iface);
    ASSERT_TRUE(addrs.ok()) << addrs.message();
    if (iface.name == "lo") {
      EXPECT_THAT(iface.hardware_addr, IsEmpty());
      bool has_loopback = false;
      // Addresses that are not IPv4 turn into an empty text, so an additional ::1 on the loopback
      // does no harm.
      for (const auto& a : *addrs) has_loopback = has_loopback || IPv4Text(a.ip) == "127.0.0.1";
      EXPECT_TRUE(has_loopback);
    }
  }
  // The primary address, when there is one, is carried by some interface.
  auto ip = getPrimaryIP();
  if (ip.ok()) {
    // Success is all that is required, since the interface carrying the address may have no
    // hardware address, as with a tunnel.
    auto macs = macAddr(HostSystem(), *ip);
    ASSERT_TRUE(macs.ok()) << macs.message();
  }
}

}  // namespace
}  // namespace rovuduv::hostinfo
