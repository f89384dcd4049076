#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rovuduv::settings {

// Value of an environment variable; unset and empty are alike.
std::string Getenv(const char* name);

// A path that does not begin with "/" is made absolute against the working folder; the
// result must exist, else the status error is returned. Without a working folder (it was
// removed) a relative path cannot be made absolute: "getcwd: ..." is returned.
Result<std::string> AbsPath(std::string_view path);

// The configuration root: KESTOR_CFG_PATH made absolute, else the working folder; the status
// error when it does not exist. For callers to whom a missing root is not fatal.
Result<std::string> ConfigRoot();
// The configuration root as ConfigRoot gives it. When it does not exist, the status error goes
// to the KESTOR error logger and the process exits 1.
std::string CurrentPath();
// The configuration root's "data" folder.
std::string DataPath();
// Creates the data path and its submit, process and events folders when missing, and the
// same tree under the home root when that lies elsewhere; then refuses (KESTOR error line,
// exit 1) any of these folders that another user owns or that group or others may write,
// and removes the temporary files of interrupted writes from them. A failure ends the
// process with status 1.
void checkPaths();

// Ok when `dir` belongs to the agent's own user and neither group nor others may write it;
// else an error naming the chown or chmod that mends it.
Status CheckDataFolder(const std::string& dir);

// Removes the temporary files of interrupted whole-file writes from `dir` (not below it);
// returns how many went. Only safe while nothing writes there.
size_t RemoveLeftovers(const std::string& dir);

// The home root: KESTOR_HOME made absolute, else the working folder. Only with KESTOR_HOME
// unset does a working folder that cannot be determined fall back to the folder that holds
// the running executable; a relative KESTOR_HOME without a working folder goes to the KESTOR
// error logger and ends the process with status 1.
std::string HomeRoot();
// H/data/process, H/data/events, H/data/submit and H/data, joined with `file` when it is
// not empty. Worked out afresh at each call.
std::string processDir(std::string_view file = "");
std::string eventsDir(std::string_view file = "");
std::string submitDir(std::string_view file = "");
std::string dataDir(std::string_view file = "");

// Joins two path pieces with one "/".
std::string JoinPath(std::string_view a, std::string_view b);

// Creates `path` and its missing parents with mode 0700, whatever the file-creation mask.
// Folders that exist already are left as they are.
Status MakeDirs(const std::string& path);

}  // namespace rovuduv::settings
