#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "json/tree.hpp"

namespace thalonlite::api {

// Parses a request body only after a linear scan showed that its tree stays small: no
// nesting deeper than `max_depth` and no more than `max_elements` elements (objects, arrays,
// member names, strings, numbers and literals). A parsed tree costs far more memory than its
// text when it is made of many tiny elements: "JSON nested too deeply", "JSON has too many
// elements".
rovuduv::Result<json::Value> ParseBounded(std::string_view text, size_t max_depth = 32,
                                          size_t max_elements = 100000);

}  // namespace thalonlite::api
