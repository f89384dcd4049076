#include "trace/function_name.hpp"

namespace rovuduv::trace {
namespace {

constexpr std::string_view kUnknown = "<unknown>";

// Index of the bracket that opens the group closed at `close`, scanning backwards; npos when
// the brackets do not balance.
size_t OpeningOf(std::string_view s, size_t close, char open, char shut) {
  int depth = 0;
  for (size_t i = close + 1; i-- > 0;) {
    if (s[i] == shut) ++depth;
    if (s[i] == open && --depth == 0) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string_view BareFunctionName(std::string_view s) {
  // Template functions end with " [with T = ...]".
  if (!s.empty() && s.back() == ']') {
    const size_t with = s.rfind(" [with ");
    if (with != std::string_view::npos) s = s.substr(0, with);
  }
  // Qualifiers after the parameters (const, noexcept, &, ...), then the parameters.
  const size_t close = s.rfind(')');
  if (close != std::string_view::npos && s.find_first_of("<>", close) == std::string_view::npos) {
    const size_t open = OpeningOf(s, close, '(', ')');
    if (open != std::string_view::npos) s = s.substr(0, open);
  }
  // Template arguments of the function itself.
  if (!s.empty() && s.back() == '>' && s.find("operator") == std::string_view::npos) {
    const size_t open = OpeningOf(s, s.size() - 1, '<', '>');
    if (open != std::string_view::npos && open > 0) s = s.substr(0, open);
  }
  // Namespaces and classes, then the return type.
  const size_t scope = s.rfind("::");
  if (scope != std::string_view::npos) s = s.substr(scope + 2);
  const size_t blank = s.rfind(' ');
  if (blank != std::string_view::npos && s.find("operator") == std::string_view::npos) {
    s = s.substr(blank + 1);
  }
  // Pointer or reference return types glued to the name ("char* name").
  while (!s.empty() && (s.front() == '*' || s.front() == '&')) s.remove_prefix(1);
  return s.empty() ? kUnknown : s;
}

}  // namespace rovuduv::trace
