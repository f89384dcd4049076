#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rovuduv::json {

// One token of a JSON document, in document order. Keys are told apart from string values,
// and the colons and commas are checked but not handed out.
enum class Token : uint8_t {
  Null,
  True,
  False,
  Number,
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  End,  // the document is complete, or reading stopped at a fault
};

// A number as written, with its value. Integers that fit a signed 64-bit integer are
// Integer, larger ones that fit an unsigned one are Unsigned; every other number (a
// fraction, an exponent, or more digits than 64 bits hold) is Float.
struct NumberToken {
  enum class Kind : uint8_t { Integer, Unsigned, Float };
  std::string_view text;
  Kind kind = Kind::Integer;
  int64_t integer = 0;
  uint64_t whole = 0;
  double real = 0;
};

// How strings treat bytes that are not UTF-8 and escapes of unpaired surrogates. Strict
// refuses both (and takes a byte order mark before the value); Replace reads each such byte
// and each unpaired surrogate escape as U+FFFD and takes no byte order mark. Only the reading
// of locally posted events uses Replace.
enum class Utf8 : uint8_t { Strict, Replace };

// A pull reader of one JSON document held in memory. It checks the whole grammar (a single
// value, blanks around it, with Utf8::Strict an optional UTF-8 byte order mark first), the
// UTF-8 of strings and keys as `utf8` says, and nesting deeper than `maxDepth` levels.
// Each string is decoded once into a buffer sized from its escaped form (only replaced bytes
// can make it grow), which the caller may move from. Memory held is the nesting stack and
// the current string; the work per byte is constant.
class Tokenizer {
 public:
  enum class Fault : uint8_t {
    None,
    Syntax,  // message() holds the text
    Range,   // a number too large for a double; message() holds the text
    Depth,   // an object or array would open past maxDepth levels
  };

  Tokenizer(std::string_view text, size_t maxDepth, Utf8 utf8 = Utf8::Strict);

  // The next token. After End every call returns End again.
  Token Next();

  // The decoded text of the String or Key just read. It may be moved from.
  std::string& text() { return text_; }
  // With false, strings that are values (not keys) are checked but not decoded: their text()
  // is empty, and reading one costs no memory of its size.
  void set_keep_values(bool keep) { keepValues_ = keep; }
  const NumberToken& number() const { return number_; }
  // Where in the text the token just read begins (its quote, bracket or first character).
  size_t offset() const { return start_; }
  // Objects and arrays open around the current position.
  size_t depth() const { return open_.size(); }

  Fault fault() const { return fault_; }
  const std::string& message() const { return message_; }

 private:
  // What the grammar allows next.
  enum class Expect : uint8_t { Value, ValueOrClose, KeyOrClose, Key, Colon, AfterValue, Done };
  // A token as the lexer sees it, before the grammar places it.
  enum class Lexeme : uint8_t {
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
    Colon,
    Comma,
    String,
    Number,
    True,
    False,
    Null,
    EndOfInput,
    Invalid,  // message_ holds what is wrong
  };

  Lexeme Lex();
  Lexeme LexString();
  Lexeme LexNumber();
  Lexeme LexLiteral(std::string_view word, Lexeme lexeme);
  bool DecodeEscape(size_t& at);
  void ConvertNumber(size_t begin, bool fraction);

  Token Value(Lexeme lexeme);
  Token Open(Lexeme lexeme);
  Token Close();
  // Ends reading with a lexer fault (message_ already set) or an unexpected token.
  Token LexFault(std::string_view context);
  Token Unexpected(Lexeme lexeme, std::string_view context, std::string_view expected);
  void SyntaxError(size_t consumed, std::string_view context, std::string_view what);
  Token Stop(Fault fault);

  std::string_view in_;
  size_t pos_ = 0;
  size_t start_ = 0;  // where the last lexeme began
  size_t maxDepth_;
  Utf8 utf8_;
  size_t faultAt_ = 0;      // bytes read when the lexer found a fault, the faulty one included
  std::vector<char> open_;  // '{' or '[' per open level
  Expect expect_ = Expect::Value;
  Fault fault_ = Fault::None;
  std::string text_;
  std::string dropped_;        // what a value that is not kept decodes to, in part
  std::string* out_ = &text_;  // where the string being read is decoded
  bool keepValues_ = true;
  NumberToken number_;
  std::string message_;
};

}  // namespace rovuduv::json
