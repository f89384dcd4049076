#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::hostinfo {

// The kernel's own identity, as uname(2) gives it.
struct KernelIdentity {
  std::string sysname;   // "Linux"
  std::string nodename;  // the host name
  std::string release;   // "6.1.0-18-amd64"
  std::string machine;   // "x86_64"
};

// One network interface as the operating system lists it.
struct NetInterface {
  int index = 0;
  std::string name;
  std::vector<uint8_t> hardware_addr;  // empty when the interface has none
};

// One unicast address of an interface.
struct NetAddress {
  enum class Kind { IPNet, IP, Other };  // address with mask, plain address, anything else
  Kind kind = Kind::IPNet;
  std::vector<uint8_t> ip;  // 4 bytes, or 16 for IPv6 (and IPv4-mapped IPv6)
};

// The facts of the host that do not come from files. Each method is the real host's; a
// test derives from this class and overrides only what it fakes. The probe calls these on
// one thread only.
class System {
 public:
  virtual ~System() = default;

  virtual Result<KernelIdentity> Uname();
  // The primary IPv4 address (getPrimaryIP).
  virtual Result<std::string> PrimaryIP();
  // The interfaces in index order.
  virtual Result<std::vector<NetInterface>> Interfaces();
  // The unicast addresses of one interface, in the order the kernel lists them.
  virtual Result<std::vector<NetAddress>> Addresses(const NetInterface& iface);
  // The hardware UUID text (getHwId); empty on failure, which it logs itself.
  virtual std::string HardwareId();
};

// The real host.
System& HostSystem();

}  // namespace rovuduv::hostinfo
