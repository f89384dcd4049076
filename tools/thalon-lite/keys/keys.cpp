/*
 * Loads the signing key from its folder, or makes one on the first call. The secret file alone
 * decides which: when it exists it must be private and readable, and when it does not, a new pair
 * is generated and written. Any other outcome is an error, so an existing key is not replaced by
 * accident.
 */
#include "keys/keys.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.hpp"

namespace thalonlite::keys {

using rovuduv::MakeError;

rovuduv::Result<LoadedKey> LoadOrCreate(const std::string& folder,
                                        SigningKey::Algorithm algorithm) {
  const std::string secret_path = folder + "/" + kSecretKeyFile;
  const std::string public_path = folder + "/" + kPublicKeyFile;
  struct stat st {};
  if (::stat(secret_path.c_str(), &st) == 0) {
    // Any permission bit for group or others refuses the key, before its content is read: 0640
    // leaves 040 under the mask, 0600 leaves nothing.
    if ((st.st_mode & 077) != 0) {
      return MakeError(
          fmt::format("signing key {} may be read by others (mode {:04o}); run \"chmod 600 {}\"",
                      secret_path, st.st_mode & 07777, secret_path));
    }
    auto text = rovuduv::ReadFile(secret_path);
    if (!text.ok()) return MakeError(fmt::format("cannot read signing key: {}", text.message()));
    auto key = SigningKey::ImportSecret(*text);
    if (!key.ok()) {
      return MakeError(fmt::format("cannot read signing key {}: {}", secret_path, key.message()));
    }
    return LoadedKey{*key, false};
  }
  // errno still comes from the stat above. Only a missing file leads to a new key; a folder that
  // may not be searched, for instance, ends here.
  if (errno != ENOENT) {
    return MakeError(
        fmt::format("cannot read signing key {}: {}", secret_path, std::strerror(errno)));
  }
  auto key = SigningKey::Generate("thalon-lite", algorithm);
  if (!key.ok()) return MakeError(fmt::format("cannot make signing key: {}", key.message()));
  auto secret = (*key)->ExportSecretArmored();
  if (!secret.ok()) return MakeError(fmt::format("cannot make signing key: {}", secret.message()));
  // The public part first: a secret file without it is never left behind as the only trace.
  if (auto w = rovuduv::WriteFileAtomic(public_path, (*key)->PublicKeyArmored(), 0644); !w.ok()) {
    return MakeError(fmt::format("cannot write public key: {}", w.message()));
  }
  // This file marks the key as existing. If writing it fails, the next call makes a new pair and
  // replaces the public file already written.
  if (auto w = rovuduv::WriteFileAtomic(secret_path, *secret, 0600); !w.ok()) {
    return MakeError(fmt::format("cannot write signing key: {}", w.message()));
  }
  return LoadedKey{*key, true};
}

}  // namespace thalonlite::keys
