#pragma once

#include <string>

namespace rovuduv::jobs {

// A JSON decoding error without the piece of the input that the parser quotes after
// "; last read:": job files and results hold secrets and logs, which must not reach a log
// line through an error text.
std::string WithoutInputQuote(std::string message);

}  // namespace rovuduv::jobs
