#pragma once

#include <string>

namespace rovuduv::runtime {

// The root command's banner: eight lines in a box 59 characters wide, the program's name in
// block letters and "Host Controller" centred. No newline after the closing border.
std::string HostBanner();

// The banner the agent prints when it starts: the same box with "| Orvo Device Manager |" in
// the top border and "Device Controller" centred. No newline after the closing border.
std::string StartBanner();

}  // namespace rovuduv::runtime
