#include <nlohmann/json.hpp>

#include "json/writer.hpp"

namespace rovuduv::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out += prefix;
  for (int i = 0; i < depth; ++i) out += indent;
}

}  // namespace

bool Reindent(std::string_view in, std::string& out, std::string_view prefix,
              std::string_view indent) {
  // The validator is iterative, so hostile nesting cannot exhaust the stack.
  size_t end = in.size();
  while (end > 0 && IsSpace(in[end - 1])) --end;
  if (!nlohmann::json::accept(in.substr(0, end))) return false;

  out.clear();
  out.reserve(in.size() * 2);
  bool need_indent = false;
  bool in_string = false;
  bool escaped = false;
  int depth = 0;
  size_t i = 0;
  while (i < end && IsSpace(in[i])) ++i;
  for (; i < end; ++i) {
    const char c = in[i];
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (IsSpace(c)) continue;
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      Newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '{':
      case '[':
        need_indent = true;
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        if (need_indent) {
          need_indent = false;  // empty object or array stays on one line
        } else {
          --depth;
          Newline(out, prefix, indent, depth);
        }
        out.push_back(c);
        break;
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  // Trailing blanks after the value are kept as they were.
  out.append(in.substr(end));
  return true;
}

}  // namespace rovuduv::json
