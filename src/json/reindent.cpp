#include <vector>

#include "json/writer.hpp"

namespace rovuduv::json {
namespace {

// Containers deeper than this are refused, so hostile input cannot exhaust memory.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Length of the string token at in[i] (which is '"'), or 0 when it is malformed.
size_t ScanString(std::string_view in, size_t i) {
  size_t j = i + 1;
  while (j < in.size()) {
    const auto c = static_cast<unsigned char>(in[j]);
    if (c == '"') return j + 1 - i;
    if (c < 0x20) return 0;
    if (c == '\\') {
      if (j + 1 >= in.size()) return 0;
      const char e = in[j + 1];
      if (e == 'u') {
        if (j + 5 >= in.size()) return 0;
        for (size_t k = 2; k < 6; ++k) {
          if (!IsHex(in[j + k])) return 0;
        }
        j += 6;
        continue;
      }
      if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
          e != 't') {
        return 0;
      }
      j += 2;
      continue;
    }
    ++j;
  }
  return 0;
}

// Length of the number token at in[i], or 0 when it is malformed.
size_t ScanNumber(std::string_view in, size_t i) {
  size_t j = i;
  if (j < in.size() && in[j] == '-') ++j;
  if (j >= in.size()) return 0;
  if (in[j] == '0') {
    ++j;
  } else if (IsDigit(in[j])) {
    while (j < in.size() && IsDigit(in[j])) ++j;
  } else {
    return 0;
  }
  if (j < in.size() && in[j] == '.') {
    ++j;
    if (j >= in.size() || !IsDigit(in[j])) return 0;
    while (j < in.size() && IsDigit(in[j])) ++j;
  }
  if (j < in.size() && (in[j] == 'e' || in[j] == 'E')) {
    ++j;
    if (j < in.size() && (in[j] == '+' || in[j] == '-')) ++j;
    if (j >= in.size() || !IsDigit(in[j])) return 0;
    while (j < in.size() && IsDigit(in[j])) ++j;
  }
  return j - i;
}

// Collects the output, or only checks the input when it has no string to write to.
struct Emitter {
  std::string* out;
  std::string_view prefix;
  std::string_view indent;

  void push_back(char c) {
    if (out) out->push_back(c);
  }
  void append(std::string_view s) {
    if (out) out->append(s);
  }
  Emitter& operator+=(std::string_view s) {
    append(s);
    return *this;
  }
};

void Newline(Emitter& out, std::string_view prefix, std::string_view indent, size_t depth) {
  if (!out.out) return;
  out.push_back('\n');
  out += prefix;
  for (size_t i = 0; i < depth; ++i) out += indent;
}

bool Run(std::string_view in, Emitter out, std::string_view prefix, std::string_view indent) {
  enum class Want { Value, KeyOrEnd, Key, Colon, CommaOrEnd, ValueOrEnd };
  std::vector<char> stack;  // '{' or '['
  Want want = Want::Value;
  bool done = false;

  size_t i = 0;
  while (i < in.size() && IsSpace(in[i])) ++i;

  auto after_value = [&] {
    if (stack.empty()) {
      done = true;
    } else {
      want = Want::CommaOrEnd;
    }
  };
  // A member or element that opens a container's first line is indented one level deeper.
  auto open_line = [&] {
    if (want == Want::KeyOrEnd || want == Want::ValueOrEnd)
      Newline(out, prefix, indent, stack.size());
  };

  while (i < in.size() && !done) {
    const char c = in[i];
    if (IsSpace(c)) {
      ++i;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        if (want != Want::Value && want != Want::ValueOrEnd) return false;
        if (stack.size() >= kMaxDepth) return false;
        open_line();
        out.push_back(c);
        stack.push_back(c);
        want = c == '{' ? Want::KeyOrEnd : Want::ValueOrEnd;
        ++i;
        break;
      case '}':
      case ']': {
        const char open = c == '}' ? '{' : '[';
        if (stack.empty() || stack.back() != open) return false;
        if (want == Want::KeyOrEnd || want == Want::ValueOrEnd) {
          out.push_back(c);  // empty container stays on one line
        } else if (want == Want::CommaOrEnd) {
          Newline(out, prefix, indent, stack.size() - 1);
          out.push_back(c);
        } else {
          return false;
        }
        stack.pop_back();
        ++i;
        after_value();
        break;
      }
      case ',':
        if (want != Want::CommaOrEnd) return false;
        out.push_back(',');
        Newline(out, prefix, indent, stack.size());
        want = stack.back() == '{' ? Want::Key : Want::Value;
        ++i;
        break;
      case ':':
        if (want != Want::Colon) return false;
        out += ": ";
        want = Want::Value;
        ++i;
        break;
      case '"': {
        const size_t n = ScanString(in, i);
        if (n == 0) return false;
        const bool is_key = want == Want::KeyOrEnd || want == Want::Key;
        if (!is_key && want != Want::Value && want != Want::ValueOrEnd) return false;
        open_line();
        out.append(in.substr(i, n));
        i += n;
        if (is_key) {
          want = Want::Colon;
        } else {
          after_value();
        }
        break;
      }
      default: {
        if (want != Want::Value && want != Want::ValueOrEnd) return false;
        size_t n = 0;
        for (std::string_view lit : {"true", "false", "null"}) {
          if (in.substr(i, lit.size()) == lit) n = lit.size();
        }
        if (n == 0) n = ScanNumber(in, i);
        if (n == 0) return false;
        open_line();
        out.append(in.substr(i, n));
        i += n;
        after_value();
      }
    }
  }
  if (!done) return false;
  // Only blanks may follow the value; they are kept as they were.
  for (size_t j = i; j < in.size(); ++j) {
    if (!IsSpace(in[j])) return false;
  }
  out.append(in.substr(i));
  return true;
}

}  // namespace

bool Reindent(std::string_view in, std::string& out, std::string_view prefix,
              std::string_view indent) {
  // Check first, so that a refused document costs no output.
  if (!Run(in, Emitter{nullptr, prefix, indent}, prefix, indent)) return false;
  out.clear();
  out.reserve(in.size() * 2);
  return Run(in, Emitter{&out, prefix, indent}, prefix, indent);
}

}  // namespace rovuduv::json
