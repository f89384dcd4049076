/*
 * Counts nesting and elements in one pass over the bytes, then gives the same text to json::Parse.
 * The scan does not judge syntax: malformed text within the limits goes on to the parser, which
 * reports the fault.
 */
#include "api/bounded_json.hpp"

namespace thalonlite::api {

rovuduv::Result<json::Value> ParseBounded(std::string_view text, size_t max_depth,
                                          size_t max_elements) {
  // For example, {"a":[1,true]} counts five elements (object, name, array, number, literal) and
  // reaches depth 2.
  size_t depth = 0, elements = 0;
  bool in_string = false, escaped = false, in_word = false;
  for (char c : text) {
    if (in_string) {
      // An escaped quote must not end the string, or the brackets after it would be counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    bool starts = false;
    if (c == '"') {
      in_string = true;
      in_word = false;
      starts = true;
    } else if (c == '{' || c == '[') {
      if (++depth > max_depth) return rovuduv::MakeError("JSON nested too deeply");
      in_word = false;
      starts = true;
    } else if (c == '}' || c == ']' || c == ',' || c == ':' || c == ' ' || c == '\t' || c == '\n' ||
               c == '\r') {
      // The depth is unsigned, so a stray closing bracket at depth 0 would wrap it round.
      if ((c == '}' || c == ']') && depth > 0) --depth;
      in_word = false;
    } else if (!in_word) {
      // A number, true, false or null.
      in_word = true;
      starts = true;
    }
    if (starts && ++elements > max_elements) {
      return rovuduv::MakeError("JSON has too many elements");
    }
  }
  return json::Parse(text);
}

}  // namespace thalonlite::api
