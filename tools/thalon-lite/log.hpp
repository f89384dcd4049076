#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace thalonlite {

// Prints one line on standard output, whole, after the UTC time; control characters in
// `text` are escaped (Printable), so a peer's text cannot forge a line. Safe from any thread.
// Callers never pass a secret or a request body: only what an operator may read.
void LogLine(std::string_view text);

// Unix time in milliseconds.
int64_t NowMillis();

// "2026-01-31 12:00:05" (UTC) for a Unix time in milliseconds; "-" for none.
std::string TimeText(int64_t unix_ms);

}  // namespace thalonlite
