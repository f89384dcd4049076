/*
 * Splits JSON text into tokens on demand, in two layers. Next asks Lex for one lexeme, then judges
 * it by `expect_`, which says what the grammar allows at this point, and by `open_`, the stack of
 * open brackets. Colons and commas only move that state on, so Next loops until it has a token to
 * hand out. The lexing methods leave their results in `text_`, `number_` and `pos_`, or set
 * `faultAt_` and `message_` and return Invalid. Unexpected turns that into a syntax fault, after
 * which Next returns nothing but End.
 */
#include "json/tokenizer.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "json/utf8.hpp"

namespace rovuduv::json {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "invalid string: control character U+000A (LF) must be escaped to \u000A or \n".
std::string ControlCharacterMessage(unsigned char c) {
  // Indexed by the byte itself, so `c` must be below 0x20; LexString tests that before it calls.
  static constexpr const char* kNames[32] = {"NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "BEL",
                                             "BS",  "HT",  "LF",  "VT",  "FF",  "CR",  "SO",  "SI",
                                             "DLE", "DC1", "DC2", "DC3", "DC4", "NAK", "SYN", "ETB",
                                             "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};
  std::string_view shortForm;
  switch (c) {
    case '\b':
      shortForm = " or \\b";
      break;
    case '\t':
      shortForm = " or \\t";
      break;
    case '\n':
      shortForm = " or \\n";
      break;
    case '\f':
      shortForm = " or \\f";
      break;
    case '\r':
      shortForm = " or \\r";
      break;
    default:
      break;
  }
  return fmt::format(
      "invalid string: control character U+{:04X} ({}) must be escaped to \\u{:04X}{}", c,
      kNames[c], c, shortForm);
}

// Declared here because Unexpected needs it before its definition at the end. It takes an int
// because Tokenizer::Lexeme is private and a free function cannot name it.
const char* LexemeName(int lexeme);

constexpr std::string_view kIllFormed = "invalid string: ill-formed UTF-8 byte";
constexpr std::string_view kHexDigits = "invalid string: '\\u' must be followed by 4 hex digits";
constexpr std::string_view kHighSurrogate =
    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr std::string_view kLowSurrogate =
    "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";

// Longest number text quoted in an error: the rest is cut, so that a reply of one huge
// number does not become an error text as large.
constexpr size_t kMaxQuotedNumber = 64;

}  // namespace

Tokenizer::Tokenizer(std::string_view text, size_t maxDepth, Utf8 utf8)
    : in_(text), maxDepth_(maxDepth), utf8_(utf8) {
  // substr clips to what is there, so texts shorter than three bytes are fine. With Utf8::Replace
  // the mark stays in the input and its first byte is then refused as an invalid literal.
  if (utf8_ == Utf8::Strict && in_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
}

Token Tokenizer::Next() {
  for (;;) {
    // Both end states are tested before lexing, so a call after End reads no further input and
    // leaves the fault and its message as they were.
    if (fault_ != Fault::None || expect_ == Expect::Done) return Token::End;
    const Lexeme lexeme = Lex();
    switch (expect_) {
      case Expect::Value:
        return Value(lexeme);
      case Expect::ValueOrClose:
        // A closing bracket is accepted here only straight after '['. After a comma the state is
        // Value instead, which is why "[]" passes and "[1,]" is refused.
        if (lexeme == Lexeme::EndArray) return Close();
        return Value(lexeme);
      case Expect::KeyOrClose:
        if (lexeme == Lexeme::EndObject) return Close();
        [[fallthrough]];
      case Expect::Key:
        // After '{' a lexeme other than '}' must be a key, as it must after a comma; only the
        // comma case refuses '}', so "{"a":1,}" fails.
        if (lexeme != Lexeme::String) return Unexpected(lexeme, "object key", "string literal");
        expect_ = Expect::Colon;
        return Token::Key;
      case Expect::Colon:
        if (lexeme != Lexeme::Colon) return Unexpected(lexeme, "object separator", "':'");
        expect_ = Expect::Value;
        continue;
      case Expect::AfterValue:
        // The outermost value is complete, so only blanks may remain. This check is made by the
        // call after the last token: a caller that stops early does not learn of trailing text.
        if (open_.empty()) {
          if (lexeme != Lexeme::EndOfInput) return Unexpected(lexeme, "value", "end of input");
          expect_ = Expect::Done;
          return Token::End;
        }
        if (open_.back() == '{') {
          if (lexeme == Lexeme::EndObject) return Close();
          if (lexeme != Lexeme::Comma) return Unexpected(lexeme, "object", "'}'");
          expect_ = Expect::Key;
          continue;
        }
        if (lexeme == Lexeme::EndArray) return Close();
        if (lexeme != Lexeme::Comma) return Unexpected(lexeme, "array", "']'");
        expect_ = Expect::Value;
        continue;
      case Expect::Done:
        return Token::End;
    }
  }
}

// Handles a lexeme where a value must stand. Scalars leave the state at AfterValue, and Next then
// consults `open_` to see whether a comma, a closing bracket or the end of input may follow.
Token Tokenizer::Value(Lexeme lexeme) {
  switch (lexeme) {
    case Lexeme::BeginObject:
    case Lexeme::BeginArray:
      return Open(lexeme);
    case Lexeme::String:
      expect_ = Expect::AfterValue;
      return Token::String;
    case Lexeme::Number:
      // ConvertNumber gives infinity for a number too large, such as 1e999, and zero for one too
      // small, such as 1e-999. Only the first is a fault.
      if (number_.kind == NumberToken::Kind::Float && !std::isfinite(number_.real)) {
        std::string_view quoted = number_.text.substr(0, kMaxQuotedNumber);
        message_ = fmt::format("[json.exception.out_of_range.406] number overflow parsing '{}{}'",
                               quoted, quoted.size() < number_.text.size() ? "..." : "");
        return Stop(Fault::Range);
      }
      expect_ = Expect::AfterValue;
      return Token::Number;
    case Lexeme::True:
      expect_ = Expect::AfterValue;
      return Token::True;
    case Lexeme::False:
      expect_ = Expect::AfterValue;
      return Token::False;
    case Lexeme::Null:
      expect_ = Expect::AfterValue;
      return Token::Null;
    default:
      return Unexpected(lexeme, "value", "'[', '{', or a literal");
  }
}

Token Tokenizer::Open(Lexeme lexeme) {
  // Tested before the push, so exactly maxDepth_ levels can be open: with 2, "[[" is accepted and
  // a third '[' stops reading. No message is set for this fault.
  if (open_.size() >= maxDepth_) return Stop(Fault::Depth);
  const bool object = lexeme == Lexeme::BeginObject;
  open_.push_back(object ? '{' : '[');
  expect_ = object ? Expect::KeyOrClose : Expect::ValueOrClose;
  return object ? Token::BeginObject : Token::BeginArray;
}

// Next calls this only when the bracket matches the top of `open_`, so the stack is not empty
// here. The enclosing level, if there is one, has then just received a complete value.
Token Tokenizer::Close() {
  const char kind = open_.back();
  open_.pop_back();
  expect_ = Expect::AfterValue;
  return kind == '{' ? Token::EndObject : Token::EndArray;
}

Token Tokenizer::Unexpected(Lexeme lexeme, std::string_view context, std::string_view expected) {
  if (lexeme == Lexeme::Invalid) {
    // The lexer's own text; the input it read is never quoted.
    SyntaxError(faultAt_, context, message_);
  } else {
    // The end of input counts as one byte past the text, so its column lies after the last byte.
    // For other lexemes `pos_` is already past them, and the error points at their last byte.
    const size_t consumed = lexeme == Lexeme::EndOfInput ? in_.size() + 1 : pos_;
    SyntaxError(
        consumed, context,
        fmt::format("unexpected {}; expected {}", LexemeName(static_cast<int>(lexeme)), expected));
  }
  return Stop(Fault::Syntax);
}

void Tokenizer::SyntaxError(size_t consumed, std::string_view context, std::string_view what) {
  // Lines and columns count bytes, the one read last included.
  const size_t before = std::min(consumed - 1, in_.size());
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = in_.find('\n'); i < before; i = in_.find('\n', i + 1)) {
    ++line;
    lineStart = i + 1;
  }
  message_ = fmt::format(
      "[json.exception.parse_error.101] parse error at line {}, column {}: syntax error while "
      "parsing {} - {}",
      line, consumed - lineStart, context, what);
}

// Callers that have a message set it before this. A fresh string, rather than clear(), gives up
// the buffer and keeps a half-decoded string from being seen through text().
Token Tokenizer::Stop(Fault fault) {
  fault_ = fault;
  text_ = std::string();
  return Token::End;
}

Tokenizer::Lexeme Tokenizer::Lex() {
  while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
  // Set after the blanks are skipped, so that offset() names the first byte of the token itself.
  start_ = pos_;
  if (pos_ == in_.size()) return Lexeme::EndOfInput;
  switch (in_[pos_]) {
    case '{':
      ++pos_;
      return Lexeme::BeginObject;
    case '}':
      ++pos_;
      return Lexeme::EndObject;
    case '[':
      ++pos_;
      return Lexeme::BeginArray;
    case ']':
      ++pos_;
      return Lexeme::EndArray;
    case ':':
      ++pos_;
      return Lexeme::Colon;
    case ',':
      ++pos_;
      return Lexeme::Comma;
    case '"':
      return LexString();
    case 't':
      return LexLiteral("true", Lexeme::True);
    case 'f':
      return LexLiteral("false", Lexeme::False);
    case 'n':
      return LexLiteral("null", Lexeme::Null);
    default:
      if (in_[pos_] == '-' || IsDigit(in_[pos_])) return LexNumber();
      faultAt_ = pos_ + 1;
      message_ = "invalid literal";
      return Lexeme::Invalid;
  }
}

// Compares byte by byte so that the fault falls on the first wrong one: "trux" is reported at its
// fourth byte. What follows the word is not looked at; in "truex" the 'x' fails as the next
// lexeme.
Tokenizer::Lexeme Tokenizer::LexLiteral(std::string_view word, Lexeme lexeme) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (pos_ + i >= in_.size() || in_[pos_ + i] != word[i]) {
      faultAt_ = pos_ + i + 1;
      message_ = "invalid literal";
      return Lexeme::Invalid;
    }
  }
  pos_ += word.size();
  return lexeme;
}

Tokenizer::Lexeme Tokenizer::LexString() {
  const size_t n = in_.size();
  const size_t begin = pos_ + 1;
  // The decoded text is never longer than its escaped form unless bytes are replaced: find
  // where that ends first, so that the buffer is allocated once at its final size.
  size_t end = begin;
  while (end < n && in_[end] != '"') end += in_[end] == '\\' ? 2 : 1;
  // The caller may have moved from the old string, so a new one is started rather than relying on
  // its state.
  text_ = std::string();
  // A value that the caller does not want is checked all the same, into a small buffer that
  // is emptied as it goes.
  const bool keep = keepValues_ || expect_ == Expect::Key || expect_ == Expect::KeyOrClose;
  out_ = keep ? &text_ : &dropped_;
  // A backslash as the last byte makes the scan above step one past the end, hence the clip to
  // `n`.
  if (keep) text_.reserve(std::min(end, n) - begin);

  size_t at = begin;
  for (;;) {
    // Nothing reads `dropped_`, so its content can be discarded between any two appends.
    if (dropped_.size() > 4096) dropped_.clear();
    size_t run = at;
    while (run < n) {
      const auto c = static_cast<unsigned char>(in_[run]);
      // Plain ASCII is copied a whole run at a time; only the bytes that stop the run need a
      // decision below.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    out_->append(in_.data() + at, run - at);
    at = run;
    if (at == n) {
      faultAt_ = n + 1;
      message_ = "invalid string: missing closing quote";
      return Lexeme::Invalid;
    }
    const auto c = static_cast<unsigned char>(in_[at]);
    if (c == '"') {
      pos_ = at + 1;
      return Lexeme::String;
    }
    if (c == '\\') {
      // DecodeEscape moves `at` past the escape, so the loop goes on with the byte behind it.
      if (!DecodeEscape(at)) return Lexeme::Invalid;
      continue;
    }
    if (c < 0x20) {
      faultAt_ = at + 1;
      message_ = ControlCharacterMessage(c);
      return Lexeme::Invalid;
    }
    // A multi-byte UTF-8 sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
    const Utf8Sequence seq =
        ReadUtf8Sequence(reinterpret_cast<const unsigned char*>(in_.data()) + at, n - at);
    const size_t length = seq.length;
    const size_t valid = seq.valid;
    // For E2 82 followed by a quote, length is 3 and valid is 2. Strict reports the quote, the
    // first byte that does not fit; Replace writes U+FFFD for E2, then another for 82, and the
    // quote still closes the string.
    if (valid != length || length == 0) {
      if (utf8_ == Utf8::Replace) {
        // One replacement per byte that begins no valid sequence; the next byte is read anew.
        AppendUtf8(*out_, 0xFFFD);
        ++at;
        continue;
      }
      faultAt_ = length == 0 ? at + 1 : std::min(at + valid, n) + 1;
      message_ = kIllFormed;
      return Lexeme::Invalid;
    }
    out_->append(in_.data() + at, length);
    at += length;
  }
}

// On entry `at` is the index of the backslash. On success the decoded text is in `*out_` and `at`
// is just past the escape, or past both halves of a surrogate pair. On false `faultAt_` and
// `message_` are set.
bool Tokenizer::DecodeEscape(size_t& at) {
  const size_t n = in_.size();
  auto hex4 = [&](size_t from, uint32_t& out) {
    out = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int v = from + k < n ? HexValue(in_[from + k]) : -1;
      if (v < 0) {
        faultAt_ = std::min(from + k, n) + 1;
        message_ = kHexDigits;
        return false;
      }
      out = out * 16 + static_cast<uint32_t>(v);
    }
    return true;
  };
  if (at + 1 >= n) {
    faultAt_ = n + 1;
    message_ = "invalid string: forbidden character after backslash";
    return false;
  }
  char simple = 0;
  switch (in_[at + 1]) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      faultAt_ = at + 2;
      message_ = "invalid string: forbidden character after backslash";
      return false;
  }
  if (simple != 0) {
    out_->push_back(simple);
    at += 2;
    return true;
  }
  uint32_t cp = 0;
  if (!hex4(at + 2, cp)) return false;
  at += 6;
  if (utf8_ == Utf8::Replace && cp >= 0xD800 && cp <= 0xDFFF) {
    // A high surrogate takes a low one that follows as its pair; anything else, a lone low
    // surrogate included, reads as U+FFFD, and what follows is read on its own.
    uint32_t low = 0;
    if (cp <= 0xDBFF && at + 6 <= n && in_[at] == '\\' && in_[at + 1] == 'u') {
      // A bad digit sets `low` to UINT32_MAX, which ends the loop and fails the range test below.
      // It is no fault here: the text is read again as an escape of its own, and a malformed one
      // is reported then.
      for (size_t k = 2; k < 6 && low != UINT32_MAX; ++k) {
        const int v = HexValue(in_[at + k]);
        low = v < 0 ? UINT32_MAX : low * 16 + static_cast<uint32_t>(v);
      }
    }
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      at += 6;
    } else {
      cp = 0xFFFD;
    }
    AppendUtf8(*out_, cp);
    return true;
  }
  if (cp >= 0xDC00 && cp <= 0xDFFF) {
    // `at` has already moved past the six bytes, so this names the last hex digit of the escape.
    faultAt_ = at;
    message_ = kLowSurrogate;
    return false;
  }
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (at + 1 >= n || in_[at] != '\\' || in_[at + 1] != 'u') {
      // Points at the byte that breaks the pair: the one after the backslash when there is a
      // backslash, otherwise the one standing where it should be.
      faultAt_ = std::min(at + (at < n && in_[at] == '\\' ? 1 : 0), n) + 1;
      message_ = kHighSurrogate;
      return false;
    }
    uint32_t low = 0;
    if (!hex4(at + 2, low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) {
      faultAt_ = at + 6;
      message_ = kHighSurrogate;
      return false;
    }
    // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    at += 6;
  }
  AppendUtf8(*out_, cp);
  return true;
}

// Checks the JSON form by hand before converting, since from_chars alone would also accept texts
// such as "01" or "1.".
Tokenizer::Lexeme Tokenizer::LexNumber() {
  const size_t n = in_.size();
  const size_t begin = pos_;
  size_t at = pos_;
  auto fail = [&](std::string_view message) {
    faultAt_ = std::min(at, n) + 1;
    message_ = message;
    return Lexeme::Invalid;
  };
  auto digitAt = [&](size_t i) { return i < n && IsDigit(in_[i]); };
  if (in_[at] == '-') ++at;
  if (!digitAt(at)) return fail("invalid number; expected digit after '-'");
  // A leading zero ends the integer part. "01" therefore lexes as 0, and the grammar refuses the 1
  // that follows.
  if (in_[at] == '0') {
    ++at;
  } else {
    while (digitAt(at)) ++at;
  }
  bool fraction = false;
  if (at < n && in_[at] == '.') {
    ++at;
    fraction = true;
    if (!digitAt(at)) return fail("invalid number; expected digit after '.'");
    while (digitAt(at)) ++at;
  }
  if (at < n && (in_[at] == 'e' || in_[at] == 'E')) {
    ++at;
    // An exponent alone also makes the number a Float, so "1e2" is 100.0 and not the integer 100.
    fraction = true;
    if (at < n && (in_[at] == '+' || in_[at] == '-')) {
      ++at;
      if (!digitAt(at)) return fail("invalid number; expected digit after exponent sign");
    } else if (!digitAt(at)) {
      return fail("invalid number; expected '+', '-', or digit after exponent");
    }
    while (digitAt(at)) ++at;
  }
  // ConvertNumber takes the number's text as everything from `begin` to `pos_`, so this must be
  // set first.
  pos_ = at;
  ConvertNumber(begin, fraction);
  return Lexeme::Number;
}

void Tokenizer::ConvertNumber(size_t begin, bool fraction) {
  number_ = NumberToken{};
  // A view into the input, not a copy: it is valid only as long as the text given to the
  // constructor.
  number_.text = in_.substr(begin, pos_ - begin);
  const char* first = number_.text.data();
  const char* last = first + number_.text.size();
  if (!fraction) {
    if (*first == '-') {
      auto [end, ec] = std::from_chars(first, last, number_.integer);
      // An integer below the signed range, such as -9223372036854775809, falls through and is read
      // as a Float.
      if (ec == std::errc() && end == last) return;
    } else {
      auto [end, ec] = std::from_chars(first, last, number_.whole);
      if (ec == std::errc() && end == last) {
        // `whole` is filled for non-negative integers of both kinds, `integer` only up to
        // 9223372036854775807. One more than that is Unsigned and leaves `integer` at 0.
        if (number_.whole <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          number_.integer = static_cast<int64_t>(number_.whole);
        } else {
          number_.kind = NumberToken::Kind::Unsigned;
        }
        return;
      }
    }
  }
  number_.kind = NumberToken::Kind::Float;
  auto [end, ec] = std::from_chars(first, last, number_.real);
  // On this error from_chars leaves `real` untouched and does not say whether the number was too
  // large or too small.
  if (ec != std::errc::result_out_of_range) return;
  // Past the range of a double, one way or the other: the decimal exponent of the first
  // significant digit tells which.
  const bool negative = *first == '-';
  std::string_view t = number_.text.substr(negative ? 1 : 0);
  size_t i = 0;
  int64_t magnitude = 0;
  while (i < t.size() && t[i] == '0') ++i;
  size_t digits = 0;
  while (i < t.size() && IsDigit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    // Zeros after the point count only when no significant digit came before it. "0.001e-400"
    // gives -2 - 400 = -402 and so zero; "123e400" gives 3 + 400 = 403 and so infinity.
    if (digits == 0) {
      while (i < t.size() && t[i] == '0') ++i, --magnitude;
    }
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  magnitude += static_cast<int64_t>(std::min<size_t>(digits, size_t{1} << 40));
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    const bool down = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    int64_t exponent = 0;
    // The cap keeps an exponent of any length from overflowing int64_t, since ten times 2^50 still
    // fits.
    for (; i < t.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (t[i] - '0'), 1LL << 50);
    magnitude += down ? -exponent : exponent;
  }
  // The sign of `magnitude` is enough, because only numbers already known to be outside the range
  // of a double get here.
  const double value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  number_.real = negative ? -value : value;
}

namespace {

const char* LexemeName(int lexeme) {
  // The order of Tokenizer::Lexeme.
  static constexpr const char* kNames[] = {"'{'",
                                           "'}'",
                                           "'['",
                                           "']'",
                                           "':'",
                                           "','",
                                           "string literal",
                                           "number literal",
                                           "true literal",
                                           "false literal",
                                           "null literal",
                                           "end of input",
                                           "<parse error>"};
  // The index is not checked, so a new Lexeme needs its name at the same place in the table.
  return kNames[lexeme];
}

}  // namespace

}  // namespace rovuduv::json
