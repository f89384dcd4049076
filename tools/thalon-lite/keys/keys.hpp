#pragma once

#include <memory>
#include <string>

#include "base/result.hpp"
#include "openpgp/signer.hpp"

namespace thalonlite::keys {

using rovuduv::openpgp::SigningKey;

inline constexpr char kSecretKeyFile[] = "signing-key.asc";
inline constexpr char kPublicKeyFile[] = "signing-key.pub.asc";

struct LoadedKey {
  std::shared_ptr<SigningKey> key;
  bool created = false;  // made by this call
};

// The server's signing key from `folder`: read when present, else made (of `algorithm`)
// and written there, the secret part with mode 0600 and the public part beside it. The
// secret part never leaves the file and memory.
rovuduv::Result<LoadedKey> LoadOrCreate(const std::string& folder, SigningKey::Algorithm algorithm);

}  // namespace thalonlite::keys
