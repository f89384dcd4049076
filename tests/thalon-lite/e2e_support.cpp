/*
 * Gives the end-to-end tests the build and source folders, set when they are compiled, and request
 * tokens made independently of the agent's code.
 */
#include "e2e_support.hpp"

#include "base/encoding.hpp"

namespace thalonlite::e2e {

std::string BuildDir() { return ROVUDUV_BINARY_DIR; }
std::string SourceDir() { return ROVUDUV_SOURCE_DIR; }

std::string MakeToken(const std::string& host, int64_t seconds) {
  const std::string encoded =
      rovuduv::Base64Encode(fmt::format("{}|192.0.2.1|e2e|{}", host, seconds));
  return std::string(encoded.rbegin(), encoded.rend());
}

}  // namespace thalonlite::e2e
