/*
 * Replaces the operating system in tests of the host probes. Each override answers from public
 * fields that a test sets directly or through AddInterface. A non-empty error text, an empty
 * primary address or a matching failing interface turns that query into an error, so a test can
 * change one answer between two calls on the same object.
 */
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hostinfo/system.hpp"

namespace rovuduv::hostinfo::testing {

// A host whose kernel, network and hardware UUID are made up by the test.
class FakeSystem : public System {
 public:
  Result<KernelIdentity> Uname() override {
    if (!uname_error.empty()) return MakeError(uname_error);
    return kernel;
  }
  Result<std::string> PrimaryIP() override {
    if (primary_ip.empty())
      return MakeError("cannot dial connection to retrieve primary IP address: no route");
    return primary_ip;
  }
  Result<std::vector<NetInterface>> Interfaces() override {
    if (!interfaces_error.empty()) return MakeError(interfaces_error);
    return interfaces;
  }
  Result<std::vector<NetAddress>> Addresses(const NetInterface& iface) override {
    if (iface.name == failing_interface) return MakeError("address listing refused");
    auto it = addresses.find(iface.name);
    if (it == addresses.end()) return std::vector<NetAddress>{};
    return it->second;
  }
  std::string HardwareId() override { return hardware_id; }

  // Adds an interface with the next index; `mac` empty for none; `ips` dotted IPv4 texts.
  FakeSystem& AddInterface(const std::string& name, std::vector<uint8_t> mac,
                           const std::vector<std::string>& ips) {
    // The index is taken from the size before the insertion, so the first interface gets 1 and
    // call order is index order.
    interfaces.push_back(
        NetInterface{static_cast<int>(interfaces.size()) + 1, name, std::move(mac)});
    // Creates the entry even when `ips` is empty, which Addresses then reports as a successful
    // empty list.
    auto& list = addresses[name];
    for (const auto& ip : ips) {
      unsigned a = 0, b = 0, c = 0, d = 0;
      std::sscanf(ip.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
      list.push_back(
          NetAddress{NetAddress::Kind::IPNet, {uint8_t(a), uint8_t(b), uint8_t(c), uint8_t(d)}});
    }
    return *this;
  }

  KernelIdentity kernel{"Linux", "uts-name", "6.1.0-18-amd64", "x86_64"};
  std::string uname_error;
  std::string primary_ip;  // empty: no route
  std::vector<NetInterface> interfaces;
  std::string interfaces_error;
  std::map<std::string, std::vector<NetAddress>> addresses;
  std::string failing_interface;
  std::string hardware_id;
};

}  // namespace rovuduv::hostinfo::testing
