// The JSON re-indenter: every document the tree parser reads is re-indented into text of
// the same value; re-indenting its own output changes nothing; what it accepts the
// tolerant tokenizer reads too, and what the strict tokenizer reads it accepts; the output
// has one token per line, so it grows by at most the prefix and indentation per token.

#include <string>

#include "fuzz_check.hpp"
#include "json/tokenizer.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"

namespace {

using rovuduv::json::Token;
using rovuduv::json::Tokenizer;
using rovuduv::json::Utf8;

// Reads the whole document: the number of tokens, -1 on a fault, or -2 when reading stopped
// at a number too large for a double (which the re-indenter writes as it is spelled).
long Tokens(std::string_view in, Utf8 utf8) {
  Tokenizer t(in, in.size() + 2, utf8);
  t.set_keep_values(false);
  long n = 0;
  while (t.Next() != Token::End) ++n;
  if (t.fault() == Tokenizer::Fault::Range) return -2;
  return t.fault() == Tokenizer::Fault::None ? n : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  std::string out;
  const bool ok = rovuduv::json::Reindent(in, out);
  const bool bom = in.substr(0, 3) == "\xEF\xBB\xBF";
  const long strict = Tokens(in, Utf8::Strict);
  if (strict >= 0 && !bom) FUZZ_CHECK(ok);
  if (!ok) return 0;
  const long tolerant = Tokens(in, Utf8::Replace);
  FUZZ_CHECK(tolerant >= 0 || tolerant == -2);

  // Each token on its own line after at most depth (< tokens) indents; a token takes at
  // least one byte of input.
  const auto tokens = tolerant >= 0 ? static_cast<size_t>(tolerant) : in.size();
  FUZZ_CHECK(out.size() <= in.size() + tokens * (1 + 2 * tokens) + tokens);

  Tokenizer shallow(in, rovuduv::fuzz::kCompareDepth, Utf8::Strict);
  shallow.set_keep_values(false);
  while (shallow.Next() != Token::End) {
  }
  auto before = thalonlite::json::Parse(in);
  if (before.ok() && shallow.fault() == Tokenizer::Fault::None) {
    auto after = thalonlite::json::Parse(out);
    FUZZ_CHECK(after.ok());
    FUZZ_CHECK(*after == *before);
  }

  std::string twice;
  FUZZ_CHECK(rovuduv::json::Reindent(out, twice));
  FUZZ_CHECK_EQ(twice, out);

  // Another prefix and indent only change the blanks at the start of lines.
  std::string other;
  FUZZ_CHECK(rovuduv::json::Reindent(in, other, "", "\t"));
  std::string again;
  FUZZ_CHECK(rovuduv::json::Reindent(other, again));
  FUZZ_CHECK_EQ(again, out);
  return 0;
}
