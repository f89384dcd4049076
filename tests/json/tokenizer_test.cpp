/*
 * Checks the pull tokenizer for JSON: which tokens it yields, how it decodes strings and numbers,
 * and where it stops with which message. Render drains a Tokenizer into one line of text, so that
 * the tables can state a whole run, fault included, as a single string. Next is called until it
 * gives End, which stands both for a finished text and for a fault; fault() then tells the two
 * apart. Further tests drive a Tokenizer by hand to see what Render leaves out: token offsets, the
 * double value and the string buffer.
 */
#include "json/tokenizer.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace rovuduv::json {
namespace {

using namespace std::string_literals;

// The tokens of `text` in a short form: { } [ ] null true false, k:<key>, s:<string>,
// i:<int64>, u:<uint64>, f:<number text>; then "error: <message>" or "depth" when reading
// stopped at a fault.
std::string Render(std::string_view text, size_t maxDepth = 64, Utf8 utf8 = Utf8::Strict) {
  Tokenizer tokens(text, maxDepth, utf8);
  std::string out;
  // The loop ends at a fault as well as at the end of the text. Tokens read before the fault stay
  // in the output, so "[1,]" gives "[ i:1 error: ...".
  for (Token t = tokens.Next(); t != Token::End; t = tokens.Next()) {
    if (!out.empty()) out += ' ';
    switch (t) {
      case Token::Null:
        out += "null";
        break;
      case Token::True:
        out += "true";
        break;
      case Token::False:
        out += "false";
        break;
      case Token::Number:
        // The kind decides which field is read: integer for values that fit int64, whole for those
        // that fit just uint64, and text for the rest. Printing the text for floats shows that
        // their spelling is kept, as with 1E3.
        switch (tokens.number().kind) {
          case NumberToken::Kind::Integer:
            out += "i:" + std::to_string(tokens.number().integer);
            break;
          case NumberToken::Kind::Unsigned:
            out += "u:" + std::to_string(tokens.number().whole);
            break;
          case NumberToken::Kind::Float:
            out += "f:" + std::string(tokens.number().text);
            break;
        }
        break;
      case Token::String:
        out += "s:" + tokens.text();
        break;
      case Token::Key:
        out += "k:" + tokens.text();
        break;
      case Token::BeginObject:
        out += '{';
        break;
      case Token::EndObject:
        out += '}';
        break;
      case Token::BeginArray:
        out += '[';
        break;
      case Token::EndArray:
        out += ']';
        break;
      case Token::End:
        break;
    }
  }
  // Has to come after the loop, since End by itself does not say whether the text was accepted.
  switch (tokens.fault()) {
    case Tokenizer::Fault::None:
      break;
    // Rendered as a bare word, so the tables do not depend on the wording of the depth message.
    case Tokenizer::Fault::Depth:
      out += out.empty() ? "depth" : " depth";
      break;
    case Tokenizer::Fault::Syntax:
    case Tokenizer::Fault::Range:
      out += (out.empty() ? "error: " : " error: ") + tokens.message();
      break;
  }
  return out;
}

// As this is a pointer, the tables wrap the text before it in std::string; adding a string literal
// and a pointer does not compile.
constexpr const char* kAt = "[json.exception.parse_error.101] parse error at ";

struct Case {
  const char* name;
  std::string text;
  std::string tokens;
};

TEST(TokenizerTest, ReadsValuesKeysAndEscapes) {
  const Case cases[] = {
      {"object", R"( {"a" : "b", "c":[true,false,null]} )", "{ k:a s:b k:c [ true false null ] }"},
      {"empty containers", "[{},[]]", "[ { } [ ] ]"},
      {"simple escapes", R"("\"\\\/\b\f\n\r\t")", "s:\"\\/\b\f\n\r\t"},
      {"\\u in all widths", R"("\u0041\u00e9\u20AC")", "s:A\xc3\xa9\xe2\x82\xac"},
      {"surrogate pair", R"("\ud83d\ude00")", "s:\xf0\x9f\x98\x80"},
      {"highest pair", R"("\uDBFF\uDFFF")", "s:\xf4\x8f\xbf\xbf"},
      {"NUL by escape", R"("a\u0000b")", "s:a\0b"s},
      {"UTF-8 as it is", "\"\xc3\xa9\xef\xbf\xbf\xf4\x8f\xbf\xbf\"",
       "s:\xc3\xa9\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
      {"escaped key", R"({"\u006b":1})", "{ k:k i:1 }"},
      {"byte order mark", "\xef\xbb\xbf[]", "[ ]"},
      {"blanks only around", " \t\r\n1\n", "i:1"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.tokens) << c.name;
}

TEST(TokenizerTest, NumbersKeepTheirTextAndExactIntegers) {
  // An integer is tried as int64, then as uint64, and past both it becomes a float that keeps its
  // digits. One below the int64 bottom goes straight to float, as no unsigned type holds a
  // negative value. 7.0 and 1E3 are floats because of their spelling, though their values are
  // whole. 1e-400 is too small for a double yet accepted, unlike 1e400, which the next test
  // expects to fail.
  const Case cases[] = {
      {"int64 top", "9223372036854775807", "i:9223372036854775807"},
      {"int64 bottom", "-9223372036854775808", "i:-9223372036854775808"},
      {"past int64", "9223372036854775808", "u:9223372036854775808"},
      {"uint64 top", "18446744073709551615", "u:18446744073709551615"},
      {"past uint64", "18446744073709551616", "f:18446744073709551616"},
      {"below int64", "-9223372036854775809", "f:-9223372036854775809"},
      {"minus zero", "-0", "i:0"},
      {"fraction", "[0.5,-1.25e+2,1E3,7.0]", "[ f:0.5 f:-1.25e+2 f:1E3 f:7.0 ]"},
      {"too small for a double is zero", "1e-400", "f:1e-400"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.tokens) << c.name;

  // Render prints just the spelling of a float, so the converted value is checked separately.
  Tokenizer tokens("-1.25e+2", 64);
  ASSERT_EQ(tokens.Next(), Token::Number);
  EXPECT_EQ(tokens.number().real, -125.0);
}

// Columns count bytes from 1. For a bad UTF-8 sequence the column is that of the byte that breaks
// it: \xc0 can begin nothing and is reported itself, while \xf4\x90 is reported at the \x90. Where
// the text ends too early, the column is one past its last byte, so "[tru" gives 5.
TEST(TokenizerTest, RefusesWhatIsNotJson) {
  // A 401-digit integer is beyond the largest double. The message quotes its first 64 characters
  // followed by "...", which keeps it short for a huge number.
  const std::string bigInteger = "1" + std::string(400, '0');
  const Case cases[] = {
      // Strings: invalid UTF-8 and unpaired surrogates.
      {"stray byte", "\"\xff\"",
       std::string("error: ") + kAt +
           "line 1, column 2: syntax error while parsing value - invalid string: ill-formed "
           "UTF-8 byte"},
      {"overlong", "\"\xc0\xaf\"",
       std::string("error: ") + kAt +
           "line 1, column 2: syntax error while parsing value - invalid string: ill-formed "
           "UTF-8 byte"},
      {"surrogate in UTF-8", "[\"\xed\xa0\x80\"]",
       std::string("[ error: ") + kAt +
           "line 1, column 4: syntax error while parsing value - invalid string: ill-formed "
           "UTF-8 byte"},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\"",
       std::string("error: ") + kAt +
           "line 1, column 3: syntax error while parsing value - invalid string: ill-formed "
           "UTF-8 byte"},
      {"cut sequence at the end", "\"\xe2\x82",
       std::string("error: ") + kAt +
           "line 1, column 4: syntax error while parsing value - invalid string: ill-formed "
           "UTF-8 byte"},
      {"invalid key", "{\"\xff\":1}",
       std::string("{ error: ") + kAt +
           "line 1, column 3: syntax error while parsing object key - invalid string: "
           "ill-formed UTF-8 byte"},
      {"lone low surrogate", R"("\udc00")",
       std::string("error: ") + kAt +
           "line 1, column 7: syntax error while parsing value - invalid string: surrogate "
           "U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"lone high surrogate", R"("\ud800x")",
       std::string("error: ") + kAt +
           "line 1, column 8: syntax error while parsing value - invalid string: surrogate "
           "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"high surrogate then no low", R"("\ud800\u0041")",
       std::string("error: ") + kAt +
           "line 1, column 13: syntax error while parsing value - invalid string: surrogate "
           "U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {"bad hex", R"("\u12g4")",
       std::string("error: ") + kAt +
           "line 1, column 6: syntax error while parsing value - invalid string: '\\u' must "
           "be followed by 4 hex digits"},
      {"unknown escape", R"("\x")",
       std::string("error: ") + kAt +
           "line 1, column 3: syntax error while parsing value - invalid string: forbidden "
           "character after backslash"},
      {"raw tab", "\"\t\"",
       std::string("error: ") + kAt +
           "line 1, column 2: syntax error while parsing value - invalid string: control "
           "character U+0009 (HT) must be escaped to \\u0009 or \\t"},
      {"raw ESC", "\"\x1b\"",
       std::string("error: ") + kAt +
           "line 1, column 2: syntax error while parsing value - invalid string: control "
           "character U+001B (ESC) must be escaped to \\u001B"},
      // Truncated input.
      {"end inside an object", R"([{"type":"a")",
       std::string("[ { k:type s:a error: ") + kAt +
           "line 1, column 13: syntax error while parsing object - unexpected end of input; "
           "expected '}'"},
      {"end inside a string", R"(["ab)",
       std::string("[ error: ") + kAt +
           "line 1, column 5: syntax error while parsing value - invalid string: missing "
           "closing quote"},
      {"end after a backslash", "\"\\",
       std::string("error: ") + kAt +
           "line 1, column 3: syntax error while parsing value - invalid string: forbidden "
           "character after backslash"},
      {"end after a key", R"({"a")",
       std::string("{ k:a error: ") + kAt +
           "line 1, column 5: syntax error while parsing object separator - unexpected end "
           "of input; expected ':'"},
      {"cut literal", "[tru",
       std::string("[ error: ") + kAt +
           "line 1, column 5: syntax error while parsing value - invalid literal"},
      // Grammar.
      {"literal on the second line", "[\n  trux]",
       std::string("[ error: ") + kAt +
           "line 2, column 6: syntax error while parsing value - invalid literal"},
      {"trailing comma", "[1,]",
       std::string("[ i:1 error: ") + kAt +
           "line 1, column 4: syntax error while parsing value - unexpected ']'; expected "
           "'[', '{', or a literal"},
      {"two documents", "[] []",
       std::string("[ ] error: ") + kAt +
           "line 1, column 4: syntax error while parsing value - unexpected '['; expected end "
           "of input"},
      {"number as key", "{1:2}",
       std::string("{ error: ") + kAt +
           "line 1, column 2: syntax error while parsing object key - unexpected number "
           "literal; expected string literal"},
      {"missing colon", R"({"a" 1})",
       std::string("{ k:a error: ") + kAt +
           "line 1, column 6: syntax error while parsing object separator - unexpected number "
           "literal; expected ':'"},
      {"missing comma", R"({"a":1 "b":2})",
       std::string("{ k:a i:1 error: ") + kAt +
           "line 1, column 10: syntax error while parsing object - unexpected string literal; "
           "expected '}'"},
      {"leading zero", "01",
       std::string("i:0 error: ") + kAt +
           "line 1, column 2: syntax error while parsing value - unexpected number literal; "
           "expected end of input"},
      {"lone minus", "-",
       std::string("error: ") + kAt +
           "line 1, column 2: syntax error while parsing value - invalid number; expected digit "
           "after '-'"},
      {"bare point", "1.",
       std::string("error: ") + kAt +
           "line 1, column 3: syntax error while parsing value - invalid number; expected digit "
           "after '.'"},
      {"bare exponent", "1e",
       std::string("error: ") + kAt +
           "line 1, column 3: syntax error while parsing value - invalid number; expected '+', "
           "'-', or digit after exponent"},
      {"bare exponent sign", "1e+",
       std::string("error: ") + kAt +
           "line 1, column 4: syntax error while parsing value - invalid number; expected digit "
           "after exponent sign"},
      // Numbers past a double.
      {"overflow", "[1e400]",
       "[ error: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
      {"negative overflow", "-1.5e309",
       "error: [json.exception.out_of_range.406] number overflow parsing '-1.5e309'"},
      {"huge integer, quoted in part", bigInteger,
       "error: [json.exception.out_of_range.406] number overflow parsing '" +
           bigInteger.substr(0, 64) + "...'"},
  };
  for (const Case& c : cases) EXPECT_EQ(Render(c.text), c.tokens) << c.name;
}

// The reading of posted events: bad bytes and unpaired surrogate escapes become U+FFFD, one
// per byte that begins no valid sequence, and a byte order mark is not taken. Everything
// else reads as in strict mode.
TEST(TokenizerTest, ReplaceModeReadsBadTextAsReplacementCharacters) {
  // U+FFFD in UTF-8. One bad byte thus grows to three.
  const std::string r = "\xef\xbf\xbd";
  const Case cases[] = {
      {"stray byte", "\"\xff\"", "s:" + r},
      {"cut sequence, then ASCII", "\"\xe2\x82z\"", "s:" + r + r + "z"},
      {"surrogate as UTF-8", "\"\xed\xa0\x80\"", "s:" + r + r + r},
      {"overlong", "\"\xc0\xaf\"", "s:" + r + r},
      {"past U+10FFFF", "\"\xf4\x90\x80\x80\"", "s:" + r + r + r + r},
      {"lone high escape", R"("\ud800")", "s:" + r},
      {"lone low escape", R"("\udc00x")", "s:" + r + "x"},
      {"high before a non-low escape", R"("\ud800\u0041")", "s:" + r + "A"},
      {"a pair after a lone high", R"("\ud800\ud83d\ude00")", "s:" + r + "\xf0\x9f\x98\x80"},
      {"bad key", "{\"\xff\":1}", "{ k:" + r + " i:1 }"},
      {"valid text unchanged", "\"\xc3\xa9\\u00e9\"", "s:\xc3\xa9\xc3\xa9"},
      {"byte order mark refused", "\xef\xbb\xbf[]",
       std::string("error: ") + kAt +
           "line 1, column 1: syntax error while parsing value - invalid literal"},
      {"bad escapes still refused", R"("\ud800\u00zz")",
       std::string("error: ") + kAt +
           "line 1, column 12: syntax error while parsing value - invalid string: '\\u' must "
           "be followed by 4 hex digits"},
  };
  // The depth is spelled out with its default value because the mode is the argument after it.
  for (const Case& c : cases) EXPECT_EQ(Render(c.text, 64, Utf8::Replace), c.tokens) << c.name;
  // The text of a string may outgrow its escaped form only by its replaced bytes.
  Tokenizer tokens("[\"\xff\xff\", 7]", 64, Utf8::Replace);
  ASSERT_EQ(tokens.Next(), Token::BeginArray);
  // Offsets are zero-based and give the byte where the latest token starts, unlike the one-based
  // columns in messages.
  EXPECT_EQ(tokens.offset(), 0u);
  ASSERT_EQ(tokens.Next(), Token::String);
  // Two input bytes become six, so here a buffer sized from the escaped form alone would be too
  // small.
  EXPECT_EQ(tokens.text(), r + r);
  EXPECT_EQ(tokens.offset(), 1u);
  ASSERT_EQ(tokens.Next(), Token::Number);
  // The offset counts input bytes, not decoded ones: the string occupies bytes 1 to 4, the comma
  // 5, the blank 6.
  EXPECT_EQ(tokens.offset(), 7u);
}

TEST(TokenizerTest, NestingStopsAtTheLimit) {
  // Array, object and array make exactly three levels, which is allowed; the key and closing
  // brackets add none. One more "[" in the next check is the fourth, and that bracket yields no
  // token.
  EXPECT_EQ(Render("[{\"a\":[]}]", 3), "[ { k:a [ ] } ]");
  EXPECT_EQ(Render("[{\"a\":[[]]}]", 3), "[ { k:a [ depth");
  // An endless run of "[" is not read past the limit, and the fault wins over what follows.
  EXPECT_EQ(Render(std::string(1 << 20, '[') + "\xff", 2), "[ [ depth");
}

TEST(TokenizerTest, HugeStringIsDecodedIntoOneBufferOfItsSize) {
  // 8 MiB of text with an escape every 64 bytes: the buffer is sized from the escaped form,
  // so the decoded text never needs a larger one.
  std::string body;
  std::string expected;
  for (int i = 0; i < (1 << 17); ++i) {
    // An iteration adds 64 bytes of escaped text, since the escape takes six, but 60 decoded
    // bytes, as é takes two. Over 131072 rounds that is 8388608 bytes against 7864320.
    body += std::string(58, 'x') + "\\u00e9";
    expected += std::string(58, 'x') + "\xc3\xa9";
  }
  const std::string text = "[\"" + body + "\"]";
  Tokenizer tokens(text, 64);
  ASSERT_EQ(tokens.Next(), Token::BeginArray);
  ASSERT_EQ(tokens.Next(), Token::String);
  EXPECT_EQ(tokens.text().size(), expected.size());
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both multi-megabyte strings on a
  // mismatch.
  EXPECT_TRUE(tokens.text() == expected);
  EXPECT_LE(tokens.text().capacity(), body.size());
  // The caller takes the buffer itself.
  const char* data = tokens.text().data();
  std::string taken = std::move(tokens.text());
  EXPECT_EQ(taken.data(), data);
  // Taking the text away must not disturb the tokenizer, which reads on from its input to a normal
  // end.
  EXPECT_EQ(tokens.Next(), Token::EndArray);
  EXPECT_EQ(tokens.Next(), Token::End);
  EXPECT_EQ(tokens.fault(), Tokenizer::Fault::None);
}

}  // namespace
}  // namespace rovuduv::json
