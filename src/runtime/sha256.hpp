#pragma once

#include <string_view>

#include "base/encoding.hpp"

namespace rovuduv::runtime {

// SHA-256 of `bytes`, computed in this process without libcrypto. The agent hashes one small
// document per ping; the library's one-shot digest would load its provider machinery on the
// first call and keep those pages resident for the agent's whole life.
Sha256Digest DigestSha256(std::string_view bytes);

}  // namespace rovuduv::runtime
