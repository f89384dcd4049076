#pragma once

#include <chrono>
#include <cstddef>

namespace rovuduv::events {

// What one local program may hold of the event port, and what the port keeps for the rest of
// the agent.
struct PortLimits {
  // Connections served at once, each on a thread of its own; one more is answered 503 at once
  // and closed. Lowered at start when the descriptor limit leaves no room for them (below).
  size_t maxConnections = 256;
  // A request must arrive whole, head and body, within this time from its first byte.
  std::chrono::milliseconds requestDeadline{10000};
  // A connection with no request begun for this long is closed.
  std::chrono::milliseconds keepAlive{5000};
  // Writing an answer may wait this long for the sender to take it.
  std::chrono::milliseconds writeTimeout{5000};
  // Request line and headers together.
  size_t maxHead = size_t{64} * 1024;
  size_t maxRequestsPerConnection = 100;
  // Descriptors never taken by the port: connections whose descriptor would fall within this
  // many of RLIMIT_NOFILE are refused, and the connection count is capped so that
  // connections, each with up to kDescriptorsPerConnection, leave them free.
  size_t descriptorReserve = 256;
};
// A connection's socket, its forward to Thalon, the pair of a name lookup that forward may
// make, and a cache file being written.
inline constexpr size_t kDescriptorsPerConnection = 5;
// Refused connections held for a moment while their answer is read.
inline constexpr size_t kLingering = 16;

// The connections the port serves at once under a descriptor limit of `limit`: at most
// maxConnections, and no more than leave the reserve free.
size_t ConnectionCap(const PortLimits& limits, size_t limit);

}  // namespace rovuduv::events
