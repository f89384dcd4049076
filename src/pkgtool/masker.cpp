#include "pkgtool/masker.hpp"

#include <algorithm>
#include <cstring>

namespace rovuduv::pkgtool {
namespace {

constexpr std::string_view kMask = "xxx";

}  // namespace

std::vector<std::string> SecretList(std::vector<std::string> secrets) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
  // Equal lengths may still hide duplicates that are not neighbours.
  std::vector<std::string> out;
  for (std::string& s : secrets) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

StreamMasker::StreamMasker(const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    if (s.empty()) continue;
    Stage stage;
    stage.secret = s;
    stage.border.assign(s.size(), 0);
    for (std::size_t i = 1, k = 0; i < s.size(); ++i) {
      while (k > 0 && s[i] != s[k]) k = stage.border[k - 1];
      if (s[i] == s[k]) ++k;
      stage.border[i] = k;
    }
    stages_.push_back(std::move(stage));
  }
}

// The held bytes of a stage are always secret[0, matched): what the stream has shown of a
// possible occurrence so far. A byte that does not continue it releases the part of the
// held bytes that can no longer begin an occurrence.
void StreamMasker::Feed(Stage& stage, std::string_view in, std::string& out) {
  const std::string& s = stage.secret;
  std::size_t i = 0;
  while (i < in.size()) {
    if (stage.matched == 0) {
      // Nothing held: jump to the next byte that may begin an occurrence.
      const void* hit = std::memchr(in.data() + i, s[0], in.size() - i);
      const std::size_t next =
          hit == nullptr ? in.size()
                         : static_cast<std::size_t>(static_cast<const char*>(hit) - in.data());
      out.append(in.data() + i, next - i);
      i = next;
      if (i == in.size()) break;
    }
    const char c = in[i];
    while (stage.matched > 0 && s[stage.matched] != c) {
      const std::size_t keep = stage.border[stage.matched - 1];
      out.append(s, 0, stage.matched - keep);
      stage.matched = keep;
    }
    if (s[stage.matched] == c) {
      if (++stage.matched == s.size()) {
        out += kMask;
        stage.matched = 0;
      }
    } else {
      out.push_back(c);
    }
    ++i;
  }
}

void StreamMasker::Push(std::string_view piece, std::string& out) {
  if (stages_.empty()) {
    out.append(piece);
    return;
  }
  std::string_view in = piece;
  for (std::size_t k = 0; k < stages_.size(); ++k) {
    const bool last = k + 1 == stages_.size();
    std::string& next = last ? out : scratch_[k % 2];
    if (!last) next.clear();
    Feed(stages_[k], in, next);
    in = next;
  }
}

void StreamMasker::Finish(std::string& out) {
  // Held bytes of one stage are plain text for the stages after it.
  for (std::size_t k = 0; k < stages_.size(); ++k) {
    std::string held = stages_[k].secret.substr(0, stages_[k].matched);
    stages_[k].matched = 0;
    std::string_view in = held;
    std::string carried;
    for (std::size_t j = k + 1; j < stages_.size(); ++j) {
      std::string next;
      Feed(stages_[j], in, next);
      carried = std::move(next);
      in = carried;
    }
    out.append(in);
  }
}

std::string MaskAll(std::string_view value, const std::vector<std::string>& secrets) {
  StreamMasker masker(secrets);
  std::string out;
  out.reserve(value.size());
  masker.Push(value, out);
  masker.Finish(out);
  return out;
}

}  // namespace rovuduv::pkgtool
