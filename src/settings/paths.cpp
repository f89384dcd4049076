#include "settings/paths.hpp"
#include "base/errno_text.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "logging/logger.hpp"
#include "trace/trace.hpp"

namespace rovuduv::settings {
namespace {

// The agent's folders are its own alone, whatever the file-creation mask.
constexpr mode_t kFolderMode = 0700;

// The working folder, or the error text when it cannot be determined (it was removed, say).
Result<std::string> WorkingFolder() {
  char buf[PATH_MAX];
  errno = 0;
  if (::getcwd(buf, sizeof buf) == nullptr || buf[0] != '/') {
    const int err = errno != 0 ? errno : ENOENT;
    return MakeError(fmt::format("getcwd: {}", ErrnoText(err)));
  }
  return std::string(buf);
}

// Removes "." and ".." pieces and doubled slashes, as a lexical clean of an absolute path.
std::string CleanAbsolute(std::string_view path) {
  std::string out;
  size_t i = 0;
  std::vector<size_t> starts;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view piece = path.substr(i, j - i);
    i = j;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!starts.empty()) {
        out.resize(starts.back());
        starts.pop_back();
      }
      continue;
    }
    starts.push_back(out.size());
    out.push_back('/');
    out += piece;
  }
  return out.empty() ? "/" : out;
}

// A relative path needs the working folder; without one it cannot be made absolute.
Result<std::string> MakeAbsolute(std::string_view path) {
  if (path.starts_with("/")) return CleanAbsolute(path);
  auto wd = WorkingFolder();
  if (!wd.ok()) return wd.error();
  return CleanAbsolute(wd.value() + "/" + std::string(path));
}

}  // namespace

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (b.empty()) return std::string(a);
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out.push_back('/');
  while (b.starts_with("/")) b.remove_prefix(1);
  out += b;
  return out;
}

Result<std::string> AbsPath(std::string_view path) {
  auto made = MakeAbsolute(path);
  if (!made.ok()) return made.error();
  const std::string abs = std::move(made).value();
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    return MakeError(fmt::format("stat {}: {}", abs, ErrnoText(errno)));
  }
  return abs;
}

Result<std::string> ConfigRoot() {
  std::string cfg = Getenv("KESTOR_CFG_PATH");
  return AbsPath(cfg.empty() ? "." : cfg);
}

std::string CurrentPath() {
  auto abs = ConfigRoot();
  if (!abs.ok()) {
    logging::Kestor().Error.Print(abs.message());
    logging::ExitProcess(1);
  }
  return std::move(abs).value();
}

std::string DataPath() { return JoinPath(CurrentPath(), "data"); }

Status MakeDirs(const std::string& path) {
  std::string partial;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    partial = path.substr(0, j);
    i = j + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), kFolderMode) == 0) {
      // The file-creation mask may have taken bits away (or, at 000, given none away):
      // the folder gets exactly the owner's bits.
      if (::chmod(partial.c_str(), kFolderMode) != 0) {
        return MakeError(fmt::format("chmod {}: {}", partial, ErrnoText(errno)));
      }
    } else if (errno != EEXIST) {
      return MakeError(fmt::format("mkdir {}: {}", partial, ErrnoText(errno)));
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return MakeError(fmt::format("mkdir {}: not a directory", path));
  }
  return Status::Ok();
}

Status CheckDataFolder(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    return MakeError(fmt::format("stat {}: {}", dir, ErrnoText(errno)));
  }
  const uid_t self = ::geteuid();
  if (st.st_uid != self) {
    return MakeError(fmt::format(
        "data folder {} is owned by user {}, not by the agent's user {}; run \"chown {} {}\"", dir,
        st.st_uid, self, self, dir));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return MakeError(
        fmt::format("data folder {} is writable by group or others (mode {:04o}); run \"chmod "
                    "go-w {}\"",
                    dir, st.st_mode & 07777, dir));
  }
  return Status::Ok();
}

size_t RemoveLeftovers(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t removed = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (!IsTemporaryName(e->d_name)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

void checkPaths() {
  auto& log = logging::Kestor();
  const std::string data = DataPath();
  log.Info.Printf("data path is: {}\n", data);
  struct stat st;
  if (::stat(data.c_str(), &st) != 0) {
    log.Info.Print("data path not found, creating it\n");
    if (auto s = MakeDirs(data); !s.ok()) {
      log.Error.Printf("cannot create data path: {}\n", s.message());
      logging::ExitProcess(1);
    }
  }
  // The spool and the event cache lie under the home root, which may be elsewhere.
  std::vector<std::string> roots{data};
  // The folder check at start is not a traced operation: the home data folder is formed here
  // without dataDir.
  if (const std::string home = JoinPath(HomeRoot(), "data"); home != data) {
    if (::stat(home.c_str(), &st) != 0) {
      if (auto s = MakeDirs(home); !s.ok()) {
        log.Error.Printf("cannot create data path: {}\n", s.message());
        logging::ExitProcess(1);
      }
    }
    roots.push_back(home);
  }
  std::vector<std::string> folders;
  for (const std::string& root : roots) {
    folders.push_back(root);
    for (const char* sub : {"submit", "process", "events"}) {
      const std::string dir = JoinPath(root, sub);
      folders.push_back(dir);
      if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      if (auto s = MakeDirs(dir); !s.ok()) {
        log.Error.Printf("cannot create {} path: {}\n", sub, s.message());
        logging::ExitProcess(1);
      }
    }
  }
  // Whoever may write these folders may plant jobs that run as the agent's user.
  for (const std::string& dir : folders) {
    if (auto s = CheckDataFolder(dir); !s.ok()) {
      log.Error.Printf("{}\n", s.message());
      logging::ExitProcess(1);
    }
  }
  // Nothing writes yet: what an interrupted write left (possibly job secrets) can go.
  for (const std::string& dir : folders) RemoveLeftovers(dir);
}

std::string HomeRoot() {
  std::string home = Getenv("KESTOR_HOME");
  if (!home.empty()) {
    // A set root that cannot be made absolute must not turn into relative spool paths.
    auto abs = MakeAbsolute(home);
    if (!abs.ok()) {
      logging::Kestor().Error.Print(abs.message());
      logging::ExitProcess(1);
    }
    return std::move(abs).value();
  }
  if (auto wd = WorkingFolder(); wd.ok()) return std::move(wd).value();
  // Unset, and the working folder is gone: fall back to the folder of the running executable.
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/";
  std::string exe(buf, static_cast<size_t>(n));
  auto slash = exe.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : exe.substr(0, slash);
}

std::string dataDir(std::string_view file) {
  ROVUDUV_TRACE();
  return JoinPath(JoinPath(HomeRoot(), "data"), file);
}
std::string processDir(std::string_view file) {
  ROVUDUV_TRACE();
  return JoinPath(dataDir("process"), file);
}
std::string eventsDir(std::string_view file) {
  ROVUDUV_TRACE();
  return JoinPath(dataDir("events"), file);
}
std::string submitDir(std::string_view file) {
  ROVUDUV_TRACE();
  return JoinPath(dataDir("submit"), file);
}

}  // namespace rovuduv::settings
