#pragma once

#include <string_view>

#include "base/result.hpp"
#include "json/writer.hpp"

namespace rovuduv::jobs {

// Reads an RFC 3339 time ("2024-05-06T12:00:00.5+01:00", "...Z") with up to nine digits of
// fraction, keeping the offset it was written with. The inverse of json::FormatTime.
Result<json::ZonedTime> ParseRfc3339(std::string_view text);

}  // namespace rovuduv::jobs
