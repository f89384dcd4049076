#pragma once

#include <string>
#include <string_view>

#include "base/folder.hpp"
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
// Checks and opens the agent's folders, once, at start:
// - every folder above the data path and above the home root's data folder, the roots
//   themselves included, must belong to root or the agent's user and be writable by neither
//   group nor others (a sticky folder of root's, as /tmp, excepted);
// - the data path and its submit, process and events folders are made when missing (and the
//   same tree under the home root when that lies elsewhere, the home root made too), the
//   trace folder as well with `tracing`; then each of them, and the trace folder whenever it
//   is there, must belong to the agent's user and be writable by neither group nor others.
// Each folder is opened without following a link and checked through its descriptor; the
// two data folders stay open for the rest of the process (ConfigDataFolder, HomeDataFolder)
// so that nothing swapped in their place later is ever reached. The temporary files of
// interrupted writes are removed from them. A failure prints one KESTOR error line (for a
// folder that fails a check, with the chown or chmod that mends it) and ends the process
// with status 1.
void checkPaths(bool tracing = false);

// The configuration root's data folder and the home root's, as checkPaths opened them (the
// same folder when the roots agree); an error before checkPaths has run. The spool's and the
// event cache's folders are opened relative to HomeDataFolder, the trace folder relative to
// ConfigDataFolder.
Result<Folder> ConfigDataFolder();
Result<Folder> HomeDataFolder();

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
