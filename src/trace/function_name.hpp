#pragma once

#include <string_view>

namespace rovuduv::trace {

// The bare name of a function from the name the compiler gives a call site
// (std::source_location::function_name()): without return type, namespaces, classes, template
// arguments and parameters. "rovuduv::jobs::Job rovuduv::jobs::Spool::peekJob(int) const" is
// "peekJob". An empty name gives "<unknown>". Plain scanning: no pattern matching.
std::string_view BareFunctionName(std::string_view s);

}  // namespace rovuduv::trace
