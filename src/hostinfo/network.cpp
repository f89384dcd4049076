/*
 * Finds the host's primary IPv4 address and the hardware addresses of its interfaces. getPrimaryIP
 * asks the kernel which local address a route would use; macAddr takes that address as text and
 * looks for the interface carrying it, collecting hardware addresses on the way. macAddr reaches
 * the interfaces through System, while ListInterfaces and ListAddresses query the kernel by way of
 * the C library. Each listing copies the bytes it needs, because the C library's list is freed on
 * return.
 */
#include "hostinfo/network.hpp"
#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace rovuduv::hostinfo {
namespace {

constexpr char kDialError[] = "cannot dial connection to retrieve primary IP address: {}";
constexpr char kAddrListError[] =
    "cannot retrieve list of unicast interface addresses for network interface: {}";

// getifaddrs names IPv4 entries by their label, which is the device name or
// "<device>:<alias>".
bool SameInterface(const char* entry_name, const std::string& iface) {
  if (entry_name == nullptr) return false;
  std::string_view name(entry_name);
  if (name == iface) return true;
  // The colon test keeps "eth10" from passing for "eth1", since its character at index 4 is '0';
  // the alias "eth1:0" does pass.
  return name.size() > iface.size() && name.starts_with(iface) && name[iface.size()] == ':';
}

// Tunnels report their endpoint's IP address in the link-layer slot; it is no hardware
// address.
constexpr unsigned short kArphrdIp6Gre = 823;  // not in the C library's header

bool IsTunnelType(unsigned short hatype) {
  switch (hatype) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case kArphrdIp6Gre:
      return true;
    default:
      return false;
  }
}

// Frees the list on each way out, early error returns included. It must not be copied: two owners
// would free the same list twice.
struct IfAddrs {
  ifaddrs* head = nullptr;
  ~IfAddrs() {
    if (head != nullptr) ::freeifaddrs(head);
  }
};

}  // namespace

Result<std::string> getPrimaryIP() {
  UniqueFd s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (!s) {
    return MakeError(fmt::format(kDialError, fmt::format("socket: {}", ErrnoText(errno))));
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(kPrimaryProbePort);
  ::inet_pton(AF_INET, kPrimaryProbeHost, &peer.sin_addr);
  // Fails when the host has no route to the probe address, so a machine without a network gives an
  // error here rather than an empty address.
  if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return MakeError(fmt::format(kDialError, fmt::format("connect udp {}:{}: {}", kPrimaryProbeHost,
                                                         kPrimaryProbePort, ErrnoText(errno))));
  }
  // The kernel chose the local address during connect; asked before that, the socket would report
  // 0.0.0.0.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return MakeError(fmt::format(kDialError, fmt::format("getsockname: {}", ErrnoText(errno))));
  }
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return std::string(text);
}

std::string HardwareAddrText(const std::vector<uint8_t>& addr) {
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out += ':';
    // Two digits per byte keep leading zeros: the bytes 0, 27, 33 give "00:1b:21".
    out += fmt::format("{:02x}", addr[i]);
  }
  return out;
}

std::string IPv4Text(const std::vector<uint8_t>& ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) {
    v4 = ip.data();
  } else if (ip.size() == 16 && std::equal(kMapped, kMapped + 12, ip.begin())) {
    v4 = ip.data() + 12;
  } else {
    return "";
  }
  return fmt::format("{}.{}.{}.{}", v4[0], v4[1], v4[2], v4[3]);
}

Result<MacAddrs> macAddr(System& system, std::string_view primaryIp) {
  auto ifaces = system.Interfaces();
  if (!ifaces.ok()) return ifaces.error();
  MacAddrs out;
  for (const NetInterface& iface : *ifaces) {
    auto addrs = system.Addresses(iface);
    // One interface whose addresses cannot be listed fails the whole call; what was collected so
    // far is dropped.
    if (!addrs.ok()) return MakeError(fmt::format(kAddrListError, addrs.message()));
    const std::string hw = HardwareAddrText(iface.hardware_addr);
    for (const NetAddress& addr : *addrs) {
      if (addr.kind == NetAddress::Kind::Other) continue;
      const std::string v4 = IPv4Text(addr.ip);
      // IPv6 addresses give an empty text. Without the first test they would match an empty
      // primaryIp.
      if (!v4.empty() && v4 == primaryIp) {
        out.primary = hw;  // a later interface with the same address wins
        // Leaves the address loop only, so this interface's hardware address still joins the list
        // below.
        break;
      }
    }
    // Duplicates are kept: a bridge that shares its port's address adds it a second time.
    if (!hw.empty()) out.all.push_back(hw);
  }
  return out;
}

std::vector<uint8_t> LinkAddressBytes(const struct sockaddr_ll* ll) {
  constexpr size_t kMaxLinkAddress = 32;  // the kernel's MAX_ADDR_LEN
  const size_t n = std::min<size_t>(ll->sll_halen, kMaxLinkAddress);
  // The address may run past the 8 bytes that sll_addr declares (InfiniBand's take 20): the
  // kernel hands a larger structure, so the bytes are read from the structure's storage, not
  // by indexing the declared array.
  const auto* bytes = reinterpret_cast<const uint8_t*>(ll) + offsetof(sockaddr_ll, sll_addr);
  return std::vector<uint8_t>(bytes, bytes + n);
}

// Joins two listings by interface index: if_nameindex supplies the interfaces, getifaddrs their
// hardware addresses.
Result<std::vector<NetInterface>> ListInterfaces() {
  struct if_nameindex* names = ::if_nameindex();
  if (names == nullptr) {
    return MakeError(fmt::format("cannot list network interfaces: {}", ErrnoText(errno)));
  }
  std::vector<NetInterface> out;
  // The array ends with an entry of index 0 and a null name.
  for (struct if_nameindex* p = names; p->if_index != 0 && p->if_name != nullptr; ++p) {
    out.push_back(NetInterface{static_cast<int>(p->if_index), p->if_name, {}});
  }
  ::if_freenameindex(names);
  // macAddr relies on this order, both for its list and for which interface wins when several
  // carry the primary address.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });

  // Hardware addresses come from the link-layer entries; a missing entry leaves none.
  IfAddrs list;
  if (::getifaddrs(&list.head) != 0) {
    return MakeError(fmt::format("cannot list network interfaces: {}", ErrnoText(errno)));
  }
  for (ifaddrs* a = list.head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    if (IsTunnelType(ll->sll_hatype)) continue;
    std::vector<uint8_t> hw = LinkAddressBytes(ll);
    // The kernel reports all zeros for interfaces without an address (the loopback).
    if (std::all_of(hw.begin(), hw.end(), [](uint8_t b) { return b == 0; })) hw.clear();
    // An interface that appeared after the first listing matches no index and is left out.
    for (NetInterface& iface : out) {
      if (iface.index == ll->sll_ifindex) iface.hardware_addr = hw;
    }
  }
  return out;
}

// Takes a fresh listing on each call. An interface that has vanished since ListInterfaces gives an
// empty list, not an error.
Result<std::vector<NetAddress>> ListAddresses(const NetInterface& iface) {
  IfAddrs list;
  if (::getifaddrs(&list.head) != 0) {
    return MakeError(fmt::format("route ip+net: {}", ErrnoText(errno)));
  }
  std::vector<NetAddress> out;
  for (ifaddrs* a = list.head; a != nullptr; a = a->ifa_next) {
    // Entries without an address have a null ifa_addr, so it is tested before the family is read.
    if (a->ifa_addr == nullptr || !SameInterface(a->ifa_name, iface.name)) continue;
    const auto kind = a->ifa_netmask != nullptr ? NetAddress::Kind::IPNet : NetAddress::Kind::IP;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      out.push_back(NetAddress{kind, std::vector<uint8_t>(b, b + 4)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      out.push_back(NetAddress{kind, std::vector<uint8_t>(b, b + 16)});
    }
  }
  return out;
}

}  // namespace rovuduv::hostinfo
