#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/folder.hpp"
#include "base/result.hpp"

namespace rovuduv::settings {

// The rule for every folder above the agent's data folders: owned by root or the agent's
// user, and writable by neither group nor others, unless it is root's and sticky (as /tmp,
// where no one can rename or remove another's entry). Whoever may write such a folder may
// put a folder of their own in place of everything below it. Ok, or an error naming the
// chown or chmod that mends it; `data` is the data folder below, for the message.
Status CheckAncestor(const std::string& path, const struct stat& st, const std::string& data);

// The rule for the data folders themselves: owned by the agent's user and writable by
// neither group nor others. Ok, or an error naming the chown or chmod that mends it.
Status CheckDataFolder(const std::string& dir, const struct stat& st);

// Opens the folder `path` (absolute) by walking from "/" one folder at a time, each opened
// relative to the one above it without following a link; a symbolic link met on the way is
// read in the folder that holds it (checked already) and its target walked in the same way.
// Every folder on the way, `path` itself included, must pass CheckAncestor (`data` names the
// data folder for its messages). With `create`, a missing folder is made with mode 0700
// when the walk meets it. Errors: a CheckAncestor error as it is, or "cannot create data
// path: ..." / "cannot open data path: ..." with the failed call.
Result<Folder> OpenCheckedPath(const std::string& path, bool create, const std::string& data);

// Opens `name` under `parent` as one of the agent's folders: made with mode 0700 when it is
// missing and `create` is set; a link or anything but a folder is refused. The rules of
// CheckDataFolder are the caller's to apply (through Folder::StatSelf).
Result<Folder> OpenOwnFolder(const Folder& parent, std::string_view name, bool create);

}  // namespace rovuduv::settings
