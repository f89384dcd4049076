#include "api/bounded_json.hpp"

namespace thalonlite::api {

rovuduv::Result<rovuduv::json::Value> ParseBounded(std::string_view text, size_t max_depth,
                                                   size_t max_containers) {
  size_t depth = 0, containers = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return rovuduv::MakeError("JSON nested too deeply");
      if (++containers > max_containers) return rovuduv::MakeError("JSON has too many elements");
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return rovuduv::json::Parse(text);
}

}  // namespace thalonlite::api
