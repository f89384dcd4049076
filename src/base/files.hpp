#pragma once

#include <sys/types.h>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace rovuduv {

// Writes `data` to `path` whole before it appears: a temporary file beside it (".tmp-"
// prefix, which folder scans ignore), fsync, rename over `path`, fsync of the folder.
// `mode` is requested at creation and reduced by the file-creation mask.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The same with the content written by `fill` into the temporary file's descriptor, for
// content too large to hold in memory. An error of `fill` is returned and nothing appears.
Status WriteFileAtomicWith(const std::string& path, mode_t mode,
                           const std::function<Status(int fd)>& fill);

// Writes all of `data` to `fd`; the error names `path`.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// Reads a whole file of the agent's own folders: a symbolic link is not followed, a FIFO is
// not waited on, and anything but a regular file is refused.
Result<std::string> ReadOwnFile(const std::string& path);

// True for the temporary names that WriteFileAtomic uses.
bool IsTemporaryName(std::string_view name);

}  // namespace rovuduv
