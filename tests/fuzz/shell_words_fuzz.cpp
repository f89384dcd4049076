// The command-line word splitter and the ${NAME} placeholder expansion. The input is a
// command line, then NAME=value entries, separated by NUL bytes. Words split from a line
// and quoted again split back to the same words; no word is longer than the line;
// expansion keeps every text within the expansion limit (or its own length), leaves a text
// without placeholders as it is, and replaces placeholders only of variables that are set.

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "logging/sink.hpp"
#include "pkgtool/envar.hpp"
#include "pkgtool/placeholder.hpp"
#include "pkgtool/shell_words.hpp"

namespace {

// The warnings of empty variables are not what is checked here.
class Discard : public rovuduv::logging::Sink {
 public:
  void Write(rovuduv::logging::Stream, std::string_view) override {}
};

size_t Bound(size_t own) { return std::max(rovuduv::pkgtool::kMaxExpandedLength, own); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Discard discard;
  static auto* previous = rovuduv::logging::SetSink(&discard);
  (void)previous;
  using namespace rovuduv::pkgtool;
  const std::string_view in = rovuduv::fuzz::Input(data, size);

  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t nul = in.find('\0', at);
    parts.emplace_back(in.substr(at, nul == std::string_view::npos ? nul : nul - at));
    if (nul == std::string_view::npos) break;
    at = nul + 1;
  }
  const std::string line = parts[0];
  const std::vector<std::string> entries(parts.begin() + 1, parts.end());
  Envar env = NewEnVarFromSlice(entries);

  auto words = SplitWords(line);
  if (words.ok()) {
    FUZZ_CHECK(words->size() <= line.size() + 1);
    std::string quoted;
    for (const std::string& w : *words) {
      FUZZ_CHECK(w.size() <= line.size());
      auto one = SplitWords(QuoteWord(w));
      FUZZ_CHECK(one.ok() && one->size() == 1 && (*one)[0] == w);
      quoted += QuoteWord(w);
      quoted += ' ';
    }
    auto back = SplitWords(quoted);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK(*back == *words);

    auto merged = MergeEnvironmentVars(*words, env);
    if (merged.ok()) {
      FUZZ_CHECK_EQ(merged->size(), words->size());
      for (size_t i = 0; i < words->size(); ++i) {
        FUZZ_CHECK((*merged)[i].size() <= Bound((*words)[i].size()));
      }
    } else {
      FUZZ_CHECK(merged.message().find("expands past 131072 bytes") != std::string::npos);
    }
  } else {
    FUZZ_CHECK(!words.message().empty());
  }

  const std::string expanded = ReplaceVar(line, env);
  FUZZ_CHECK(expanded.size() <= Bound(line.size()));
  bool anySet = false;
  ForEachPlaceholder(line, [&](const Placeholder& p) {
    anySet = anySet || !env.Get(std::string(p.name)).empty();
  });
  if (!anySet) FUZZ_CHECK_EQ(expanded, line);

  // Every value expanded in place stays within its bound.
  std::vector<size_t> before;
  for (const auto& [name, value] : env.Vars()) before.push_back(value.size());
  env.Replace();
  size_t i = 0;
  for (const auto& [name, value] : env.Vars()) {
    FUZZ_CHECK(value.size() <= Bound(before[i]));
    ++i;
  }
  return 0;
}
