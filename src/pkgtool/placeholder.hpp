#pragma once

#include <cstddef>
#include <string_view>

namespace rovuduv::pkgtool {

// One ${NAME} placeholder: text[begin, end) is "${NAME}".
struct Placeholder {
  std::size_t begin;
  std::size_t end;
  std::string_view name;
  std::string_view text;
};

// Calls fn(Placeholder) for every placeholder of `text`, left to right and without
// overlap: "${", then the shortest run up to the next "}", all within one line. One pass,
// linear in the text.
template <class Fn>
void ForEachPlaceholder(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  while ((i = text.find("${", i)) != std::string_view::npos) {
    const std::size_t close = text.find_first_of("}\n", i + 2);
    if (close == std::string_view::npos) return;
    if (text[close] == '\n') {
      // No "${" before this line feed can be closed on its line.
      i = close + 1;
      continue;
    }
    fn(Placeholder{i, close + 1, text.substr(i + 2, close - i - 2), text.substr(i, close + 1 - i)});
    i = close + 1;
  }
}

}  // namespace rovuduv::pkgtool
