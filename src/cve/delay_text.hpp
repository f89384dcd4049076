#pragma once

#include <chrono>
#include <string>

namespace rovuduv::cve {

// A delay as hours, minutes and seconds with the unit letters, units above the largest
// non-zero one left out: "0s", "45s", "4m17s", "1h0m5s".
std::string DelayText(std::chrono::seconds delay);

}  // namespace rovuduv::cve
