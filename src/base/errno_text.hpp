#pragma once

#include <string>

namespace rovuduv {

// The description of a system error number as this system's messages show it: the C
// library's text with its first letter in lower case ("no such file or directory").
std::string ErrnoText(int err);

// The description of a signal in lower case, as exit descriptions show it ("killed",
// "segmentation fault"); "signal N" for a number the C library does not know.
std::string SignalText(int sig);

// A library's message with its first letter in lower case, as this system's messages are
// written ("bad hostname"); a message that begins with an acronym ("SSL ...") is kept.
std::string LowerInitial(std::string text);

}  // namespace rovuduv
