#include "json/writer.hpp"

namespace rovuduv::json {
namespace {

// Containers deeper than this are refused, so hostile input cannot exhaust memory.
constexpr size_t kMaxDepth = 10000;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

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

// A byte that may belong to a number or to true, false or null.
bool IsScalarChar(char c) {
  return IsDigit(c) || c == '-' || c == '+' || c == '.' || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// A byte that a string passes through as it is, with no state to change.
bool IsPlainStringByte(char c) {
  return c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20;
}

// Output is handed on in pieces of about this size.
constexpr size_t kHandOnAt = size_t{64} * 1024;

}  // namespace

void Reindenter::Emit(char c) {
  if (!checkOnly_) buf_.push_back(c);
}
void Reindenter::Emit(std::string_view s) {
  if (!checkOnly_) buf_.append(s);
}

void Reindenter::Newline(size_t depth) {
  if (checkOnly_) return;
  Emit('\n');
  Emit(prefix_);
  for (size_t i = 0; i < depth; ++i) Emit(indent_);
}

// A member or element that opens a container's first line is indented one level deeper.
void Reindenter::OpenLine() {
  if (want_ == Want::KeyOrEnd || want_ == Want::ValueOrEnd) Newline(stack_.size());
}

void Reindenter::AfterValue() { want_ = stack_.empty() ? Want::Done : Want::CommaOrEnd; }

bool Reindenter::EndScalar() {
  const std::string_view token = scalar_;
  const bool literal = token == "true" || token == "false" || token == "null";
  if (!literal && ScanNumber(token, 0) != token.size()) return false;
  OpenLine();
  Emit(token);
  scalar_.clear();
  lex_ = Lex::Between;
  AfterValue();
  return true;
}

bool Reindenter::Structural(char c) {
  switch (c) {
    case '{':
    case '[':
      if (want_ != Want::Value && want_ != Want::ValueOrEnd) return false;
      if (stack_.size() >= kMaxDepth) return false;
      OpenLine();
      Emit(c);
      stack_.push_back(c);
      want_ = c == '{' ? Want::KeyOrEnd : Want::ValueOrEnd;
      return true;
    case '}':
    case ']': {
      const char open = c == '}' ? '{' : '[';
      if (stack_.empty() || stack_.back() != open) return false;
      if (want_ == Want::CommaOrEnd) {
        Newline(stack_.size() - 1);
      } else if (want_ != Want::KeyOrEnd && want_ != Want::ValueOrEnd) {
        return false;
      }
      Emit(c);  // an empty container stays on one line
      stack_.pop_back();
      AfterValue();
      return true;
    }
    case ',':
      if (want_ != Want::CommaOrEnd) return false;
      Emit(',');
      Newline(stack_.size());
      want_ = stack_.back() == '{' ? Want::Key : Want::Value;
      return true;
    case ':':
      if (want_ != Want::Colon) return false;
      Emit(": ");
      want_ = Want::Value;
      return true;
    case '"':
      stringIsKey_ = want_ == Want::KeyOrEnd || want_ == Want::Key;
      if (!stringIsKey_ && want_ != Want::Value && want_ != Want::ValueOrEnd) return false;
      OpenLine();
      Emit(c);
      lex_ = Lex::String;
      return true;
    default:
      if (want_ != Want::Value && want_ != Want::ValueOrEnd) return false;
      if (!IsScalarChar(c)) return false;
      scalar_.assign(1, c);
      lex_ = Lex::Scalar;
      return true;
  }
}

bool Reindenter::Byte(char c) {
  switch (lex_) {
    case Lex::String:
      if (static_cast<unsigned char>(c) < 0x20) return false;
      Emit(c);
      if (c == '"') {
        lex_ = Lex::Between;
        if (stringIsKey_) {
          want_ = Want::Colon;
        } else {
          AfterValue();
        }
      } else if (c == '\\') {
        lex_ = Lex::Escape;
      }
      return true;
    case Lex::Escape:
      if (c == 'u') {
        lex_ = Lex::Unicode;
        hexLeft_ = 4;
      } else if (c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' ||
                 c == 'r' || c == 't') {
        lex_ = Lex::String;
      } else {
        return false;
      }
      Emit(c);
      return true;
    case Lex::Unicode:
      if (!IsHex(c)) return false;
      Emit(c);
      if (--hexLeft_ == 0) lex_ = Lex::String;
      return true;
    case Lex::Scalar:
      if (IsScalarChar(c)) {
        if (scalar_.size() >= kMaxScalar) return false;
        scalar_.push_back(c);
        return true;
      }
      if (!EndScalar()) return false;
      [[fallthrough]];
    case Lex::Between:
      if (IsSpace(c)) {
        // Blanks after the value are kept as they were; others are dropped.
        if (want_ == Want::Done) Emit(c);
        return true;
      }
      if (want_ == Want::Done) return false;
      return Structural(c);
  }
  return false;
}

void Reindenter::Write(std::string_view piece) {
  size_t i = 0;
  while (!failed_ && i < piece.size()) {
    if (lex_ == Lex::String) {
      // A run of plain bytes and whole escapes is passed on at once; anything else (the
      // closing quote, an escape cut by the end of the piece, a bad byte) goes to Byte.
      size_t j = i;
      while (j < piece.size() && j - i < kHandOnAt) {
        if (IsPlainStringByte(piece[j])) {
          ++j;
        } else if (piece[j] == '\\' && j + 1 < piece.size()) {
          const char e = piece[j + 1];
          if (e == 'u') {
            if (j + 5 >= piece.size() || !IsHex(piece[j + 2]) || !IsHex(piece[j + 3]) ||
                !IsHex(piece[j + 4]) || !IsHex(piece[j + 5])) {
              break;
            }
            j += 6;
          } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                     e == 'r' || e == 't') {
            j += 2;
          } else {
            break;
          }
        } else {
          break;
        }
      }
      if (j > i) {
        Emit(piece.substr(i, j - i));
        i = j;
      }
    }
    if (i < piece.size()) {
      if (!Byte(piece[i])) {
        failed_ = true;
        break;
      }
      ++i;
    }
    if (buf_.size() >= kHandOnAt) {
      out_.Write(buf_);
      buf_.clear();
    }
  }
  if (failed_) buf_.clear();
}

bool Reindenter::Finish() {
  if (!failed_ && lex_ == Lex::Scalar && !EndScalar()) failed_ = true;
  if (!failed_ && (lex_ != Lex::Between || want_ != Want::Done)) failed_ = true;
  if (failed_) {
    buf_.clear();
    return false;
  }
  if (!buf_.empty()) out_.Write(buf_);
  buf_.clear();
  return true;
}

bool Reindenter::Valid(std::string_view in) {
  StringSink none;
  Reindenter r(none);
  r.checkOnly_ = true;
  r.Write(in);
  return r.Finish();
}

bool Reindent(std::string_view in, std::string& out, std::string_view prefix,
              std::string_view indent) {
  // Checked first, so that a refused document costs no output (deep nesting that fails late
  // would otherwise cost output quadratic in its depth); the output is collected apart, so
  // that a refused document leaves `out` as it was.
  if (!Reindenter::Valid(in)) return false;
  StringSink sink;
  Reindenter r(sink, prefix, indent);
  r.Write(in);
  if (!r.Finish()) return false;
  out = std::move(sink.text);
  return true;
}

}  // namespace rovuduv::json
