#pragma once

#include <string>

namespace rovuduv {

// The description of a system error number as this system's messages show it: the C
// library's text with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace rovuduv
