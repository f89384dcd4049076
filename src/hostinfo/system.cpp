/*
 * Answers questions about the running host: uname is called here, while the network and hardware
 * queries are passed on to their own modules.
 */
#include "hostinfo/system.hpp"
#include "base/errno_text.hpp"

#include <sys/utsname.h>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hostinfo/hardware_id.hpp"
#include "hostinfo/network.hpp"

namespace rovuduv::hostinfo {

Result<KernelIdentity> System::Uname() {
  utsname u{};
  if (::uname(&u) != 0) {
    return MakeError(fmt::format("cannot read kernel identity: {}", ErrnoText(errno)));
  }
  // Copies the fixed, NUL-terminated arrays into strings, so the result outlives the local buffer.
  return KernelIdentity{u.sysname, u.nodename, u.release, u.machine};
}

Result<std::string> System::PrimaryIP() { return getPrimaryIP(); }

Result<std::vector<NetInterface>> System::Interfaces() { return ListInterfaces(); }

Result<std::vector<NetAddress>> System::Addresses(const NetInterface& iface) {
  return ListAddresses(iface);
}

std::string System::HardwareId() { return getHwId(); }

System& HostSystem() {
  // Built on the first call and shared by every caller.
  static System system;
  return system;
}

}  // namespace rovuduv::hostinfo
