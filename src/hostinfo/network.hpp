#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "hostinfo/system.hpp"

struct sockaddr_ll;

namespace rovuduv::hostinfo {

// The address the primary-IP probe connects its UDP socket to. Connecting a UDP socket only
// picks the route and the local address; nothing is sent.
inline constexpr char kPrimaryProbeHost[] = "1.2.3.4";
inline constexpr uint16_t kPrimaryProbePort = 80;

// The local IPv4 address the kernel picks for the route to 1.2.3.4:80, in dotted form.
Result<std::string> getPrimaryIP();

// Lower-case hexadecimal bytes joined by ":"; an empty address gives "".
std::string HardwareAddrText(const std::vector<uint8_t>& addr);

// The dotted text of an IPv4 address given as 4 bytes or as IPv4-mapped IPv6 (16 bytes);
// "" for anything else.
std::string IPv4Text(const std::vector<uint8_t>& ip);

struct MacAddrs {
  std::string primary;           // hardware address of the (last) interface carrying primaryIp
  std::vector<std::string> all;  // every non-empty hardware address, in interface order
};

// Walks the interfaces of `system` in index order. Interface flags are not looked at: down,
// bridge and virtual interfaces count like any other; only an empty hardware address keeps
// an interface out of the list.
Result<MacAddrs> macAddr(System& system, std::string_view primaryIp);

// The hardware address of a link-layer entry as the C library's interface listing gives it:
// every one of its `sll_halen` bytes, beyond the 8 that `sockaddr_ll` declares (InfiniBand
// addresses have 20). The listing stores longer addresses in the same entry; no more than
// the kernel's largest link address (32 bytes) is read.
std::vector<uint8_t> LinkAddressBytes(const struct sockaddr_ll* ll);

// The real listings behind System::Interfaces and System::Addresses.
Result<std::vector<NetInterface>> ListInterfaces();
Result<std::vector<NetAddress>> ListAddresses(const NetInterface& iface);

}  // namespace rovuduv::hostinfo
