#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace thalonlite::api {

// What an agent's request token says: "uuid|address|name|unix-seconds", Base64-encoded and
// then reversed character by character.
struct Token {
  std::string host_uuid;
  std::string address;
  std::string host_name;
  int64_t unix_seconds = 0;
};

// Decodes a token; the error says why it does not decode. The host name may hold "|": the
// first field is the host, the last the time, the second the address.
rovuduv::Result<Token> DecodeToken(std::string_view token);

}  // namespace thalonlite::api
