#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::hostinfo {

// `path` (absolute, "/etc/os-release") under the probe root ("/" or a fixture tree).
std::string UnderRoot(std::string_view root, std::string_view path);

// Reads a file under the probe root.
Result<std::string> ReadProbeFile(std::string_view root, std::string_view path);

// True when `path` exists under the probe root.
bool ProbeFileExists(std::string_view root, std::string_view path);

// `s` without leading and trailing spaces, tabs and line breaks.
std::string_view Trim(std::string_view s);

std::vector<std::string_view> SplitLines(std::string_view s);

// Splits on runs of spaces and tabs.
std::vector<std::string_view> Fields(std::string_view s);

std::string ToLower(std::string_view s);

}  // namespace rovuduv::hostinfo
