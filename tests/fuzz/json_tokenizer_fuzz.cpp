// The JSON tokenizer: any input ends in End, with or without a fault; it accepts exactly the
// documents the tree parser accepts (with Utf8::Strict and no practical depth limit); the
// tokens it hands out, written again, make a document of the same value; not keeping string
// values changes nothing but their text; Utf8::Replace accepts whatever Strict does (no
// byte order mark) and yields only valid UTF-8; and the string encoder gives the same bytes
// whether a decoded string arrives whole or in pieces.

#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "json/tokenizer.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"

namespace {

using rovuduv::json::Token;
using rovuduv::json::Tokenizer;
using rovuduv::json::Utf8;

struct Run {
  std::vector<Token> tokens;
  std::vector<std::string> strings;  // keys and kept values, in order
  Tokenizer::Fault fault = Tokenizer::Fault::None;
  std::string message;
  std::string rewritten;  // the tokens written again, when there was no fault
};

Run Tokenize(std::string_view in, size_t maxDepth, Utf8 utf8, bool keepValues) {
  Run run;
  Tokenizer t(in, maxDepth, utf8);
  t.set_keep_values(keepValues);
  rovuduv::json::Writer w(rovuduv::json::Escape::None);
  // Bounded by the input: every token but End takes at least one byte.
  for (size_t n = 0;; ++n) {
    FUZZ_CHECK(n <= in.size() + 1);
    const Token token = t.Next();
    run.tokens.push_back(token);
    if (token == Token::End) break;
    FUZZ_CHECK(t.offset() < in.size());
    switch (token) {
      case Token::Null:
        w.Null();
        break;
      case Token::True:
        w.Bool(true);
        break;
      case Token::False:
        w.Bool(false);
        break;
      case Token::Number:
        w.Raw(t.number().text);
        break;
      case Token::String:
        run.strings.push_back(t.text());
        w.String(t.text());
        break;
      case Token::Key:
        run.strings.push_back(t.text());
        w.Key(t.text());
        break;
      case Token::BeginObject:
        w.BeginObject();
        break;
      case Token::EndObject:
        w.EndObject();
        break;
      case Token::BeginArray:
        w.BeginArray();
        break;
      case Token::EndArray:
        w.EndArray();
        break;
      case Token::End:
        break;
    }
  }
  FUZZ_CHECK(t.Next() == Token::End);
  run.fault = t.fault();
  run.message = t.message();
  if (run.fault == Tokenizer::Fault::None) {
    FUZZ_CHECK(t.depth() == 0);
    run.rewritten = w.Take();
  } else {
    FUZZ_CHECK(!run.message.empty() || run.fault == Tokenizer::Fault::Depth);
  }
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  const size_t unlimited = size + 2;

  const Run strict = Tokenize(in, unlimited, Utf8::Strict, true);
  auto tree = thalonlite::json::Parse(in);
  FUZZ_CHECK_EQ(strict.fault == Tokenizer::Fault::None, tree.ok());
  if (tree.ok() && Tokenize(in, rovuduv::fuzz::kCompareDepth, Utf8::Strict, false).fault ==
                       Tokenizer::Fault::None) {
    auto again = thalonlite::json::Parse(strict.rewritten);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(*again == *tree);
  }

  // Values not kept: the same tokens and outcome, the keys alone decoded.
  const Run dropped = Tokenize(in, unlimited, Utf8::Strict, false);
  FUZZ_CHECK(dropped.tokens == strict.tokens);
  FUZZ_CHECK(dropped.fault == strict.fault);
  FUZZ_CHECK_EQ(dropped.message, strict.message);

  // A low depth limit ends in a Depth fault or the same outcome.
  const Run shallow = Tokenize(in, 3, Utf8::Strict, true);
  if (shallow.fault != Tokenizer::Fault::Depth) {
    FUZZ_CHECK(shallow.tokens == strict.tokens);
    FUZZ_CHECK(shallow.fault == strict.fault);
  }

  const Run replace = Tokenize(in, unlimited, Utf8::Replace, true);
  const bool bom = in.substr(0, 3) == "\xEF\xBB\xBF";
  if (strict.fault == Tokenizer::Fault::None && !bom) {
    FUZZ_CHECK(replace.fault == Tokenizer::Fault::None);
    FUZZ_CHECK(replace.strings == strict.strings);
  }
  for (const std::string& s : replace.strings) {
    FUZZ_CHECK(rovuduv::fuzz::ValidUtf8(s));
  }

  // The string encoder, whole and in pieces of the input's first byte's size.
  const size_t piece = size == 0 ? 1 : data[0] % 7 + 1;
  for (const std::string_view s : {in, std::string_view(replace.rewritten)}) {
    for (const auto escape : {rovuduv::json::Escape::Html, rovuduv::json::Escape::None}) {
      std::string whole;
      rovuduv::json::AppendString(whole, s, escape);
      std::string pieces = "\"";
      rovuduv::json::StringEncoder encoder(escape);
      for (size_t at = 0; at < s.size(); at += piece) encoder.Append(pieces, s.substr(at, piece));
      encoder.Finish(pieces);
      pieces += '"';
      FUZZ_CHECK_EQ(pieces, whole);
      // What the writer writes reads back as the same text when the text was UTF-8.
      Tokenizer back(whole, 1, Utf8::Strict);
      FUZZ_CHECK(back.Next() == Token::String);
      if (rovuduv::fuzz::ValidUtf8(s)) FUZZ_CHECK(back.text() == s);
      FUZZ_CHECK(rovuduv::fuzz::ValidUtf8(back.text()));
    }
  }
  return 0;
}
