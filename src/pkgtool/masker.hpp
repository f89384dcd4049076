#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rovuduv::pkgtool {

// The texts that must never leave the agent in clear: the longest first, so that a secret
// holding another is masked whole; duplicates and empty texts dropped.
std::vector<std::string> SecretList(std::vector<std::string> secrets);

// Replaces every occurrence of each secret by "xxx" in a stream that arrives in pieces,
// exactly as masking the whole text at once would: each secret in turn, longest first,
// left to right without overlap, also across the boundaries of the pieces.
//
// Only the bytes that may still begin a secret are held back (at most the longest secret
// less one byte); everything else comes out with the piece that brought it, so a line is
// not delayed unless its tail could start a secret. Memory is bounded by the secrets'
// sizes; time is linear in the bytes passed. Used by one thread at a time.
class StreamMasker {
 public:
  explicit StreamMasker(const std::vector<std::string>& secrets);

  // Appends to `out` what can be passed on after `piece`.
  void Push(std::string_view piece, std::string& out);
  // Appends the bytes still held back; the masker starts afresh afterwards.
  void Finish(std::string& out);

  bool empty() const { return stages_.empty(); }

 private:
  // One secret: a matcher that remembers how much of the secret the held bytes match.
  struct Stage {
    std::string secret;
    std::vector<std::size_t> border;  // border[i]: longest proper border of secret[0, i]
    std::size_t matched = 0;
  };
  static void Feed(Stage& stage, std::string_view in, std::string& out);

  std::vector<Stage> stages_;
  std::string scratch_[2];
};

// `value` with every secret masked (a whole text through a StreamMasker).
std::string MaskAll(std::string_view value, const std::vector<std::string>& secrets);

}  // namespace rovuduv::pkgtool
