#pragma once

#include <string>

#include "base/result.hpp"
#include "settings/paths.hpp"

namespace rovuduv::identity {

// Who the host is towards Thalon and how Thalon's commands are verified. Loaded once at
// start, read-only afterwards.
struct HostIdentity {
  std::string HostUUID;   // the host's identifier towards Thalon
  std::string ThalonURI;  // comma-separated Thalon base URIs, tried in order
  std::string VerifyKey;  // armoured OpenPGP public key that verifies ping replies
};

// The identity lives in one JSON object in this file of the configuration root, with the
// members "host_uuid", "thalon_uri" and "verify_key".
inline constexpr char kIdentityFile[] = "identity.json";

// `folder`/identity.json.
std::string IdentityPath(const std::string& folder);

// Reads the identity. Fails, with a text naming the file and the cause, when the file is
// missing, unreadable, not a JSON object, lacks a member or has an empty one, or when
// someone other than the agent's user or root could have put it there: a file owned by
// another user, one that group or others may write, or one in a folder that others may
// write without the sticky bit (a key that others can replace would let them sign
// commands). The file is opened without following a symbolic link and without waiting on a
// FIFO.
Result<HostIdentity> Load(const std::string& folder);
// Reads the identity from the configuration root. A root that does not exist is this
// function's error, not the end of the process: `config` shows the host UUID as unknown then.
Result<HostIdentity> Load();

// Removes the identity file; a missing file is no error.
Status Delete(const std::string& folder = settings::CurrentPath());

// Writes the identity whole (temporary file, rename) with mode 0600.
Status Save(const HostIdentity& identity, const std::string& folder = settings::CurrentPath());

}  // namespace rovuduv::identity
