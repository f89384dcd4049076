/*
 * Turns a request token back into its four fields: reverses the characters, decodes the Base64,
 * then cuts the text at the first, second and last bar.
 */
#include "api/token.hpp"

#include <charconv>

#include "base/encoding.hpp"

namespace thalonlite::api {

using rovuduv::MakeError;

rovuduv::Result<Token> DecodeToken(std::string_view token) {
  if (token.empty()) return MakeError("no token");
  // A token is made of a few short facts; anything long is not one.
  if (token.size() > 4096) return MakeError("token too long");
  std::string reversed(token.rbegin(), token.rend());
  auto text = rovuduv::Base64Decode(reversed);
  if (!text.ok()) return MakeError("token is not Base64");
  const std::string& t = *text;
  const size_t first = t.find('|');
  const size_t second = first == std::string::npos ? first : t.find('|', first + 1);
  const size_t last = t.rfind('|');
  // In "id|addr|a|b|99" the bars used are at 2, 7 and 11, so the name is "a|b". In "id|addr|99"
  // the last bar is also the second, which means a field is missing.
  if (second == std::string::npos || last <= second) {
    return MakeError("token does not have four fields");
  }
  Token out;
  out.host_uuid = t.substr(0, first);
  out.address = t.substr(first + 1, second - first - 1);
  out.host_name = t.substr(second + 1, last - second - 1);
  const std::string_view secs = std::string_view(t).substr(last + 1);
  auto [end, ec] = std::from_chars(secs.data(), secs.data() + secs.size(), out.unix_seconds);
  // The end check refuses trailing characters such as "12x"; from_chars itself takes no leading
  // space or plus sign.
  if (secs.empty() || ec != std::errc() || end != secs.data() + secs.size()) {
    return MakeError("token time is not a whole number");
  }
  if (out.host_uuid.empty()) return MakeError("token names no host");
  return out;
}

}  // namespace thalonlite::api
