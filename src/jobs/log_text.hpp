#pragma once

#include <string>
#include <string_view>

namespace rovuduv::jobs {

// `value` with every occurrence of `pwd`, found left to right without overlap, replaced by
// "xxx". An empty `pwd` leaves `value` unchanged.
std::string mask(std::string_view value, std::string_view pwd);

// The job's log within the package tool's output: on the first line that holds "<KODOLOG>"
// and, after it, "</KODOLOG>", the text between the first opening marker and the last
// closing marker of that line; the whole output when no line has both. Runs in time linear
// in the size of the output, which may be many megabytes on a single line.
std::string extractLog(std::string_view input);
// The same as a view into `input`.
std::string_view extractLogView(std::string_view input);

}  // namespace rovuduv::jobs
