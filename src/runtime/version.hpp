#pragma once

#include <string_view>

namespace rovuduv::runtime {

// The version fixed when the program is built: "1.0-<17-digit UTC stamp>-<10 hex digits>".
std::string_view Version();

}  // namespace rovuduv::runtime
