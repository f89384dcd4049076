#include "settings/paths.hpp"
#include "base/errno_text.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "logging/logger.hpp"
#include "settings/checked_folder.hpp"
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
  return CheckDataFolder(dir, st);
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

namespace {

// The data folders that checkPaths opened; set on the main thread before any other thread
// starts, read by them afterwards.
std::mutex openedMu;
std::optional<Folder> configData;  // guarded by openedMu
std::optional<Folder> homeData;    // guarded by openedMu

[[noreturn]] void Refuse(const std::string& line) {
  logging::Kestor().Error.Printf("{}\n", line);
  logging::ExitProcess(1);
}

// Opens the subfolder `sub` of an opened data folder (made when missing and `create` is set)
// and checks it; an absent one without `create` is none. A failure ends the process.
std::optional<Folder> OpenSubfolder(const Folder& data, const char* sub, bool create) {
  struct stat st;
  if (!create && ::fstatat(data.fd(), sub, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
    return std::nullopt;
  }
  auto folder = OpenOwnFolder(data, sub, create);
  if (!folder.ok()) Refuse(fmt::format("cannot create {} path: {}", sub, folder.message()));
  auto own = folder->StatSelf();
  if (!own.ok()) Refuse(fmt::format("cannot create {} path: {}", sub, own.message()));
  if (Status s = CheckDataFolder(folder->path(), *own); !s.ok()) Refuse(s.message());
  return std::move(folder).value();
}

// Opens the root `root` (every folder on the way checked), then its "data" folder (made
// when missing) and the subfolders the agent uses, each checked; returns the data folder.
// Every folder opened is added to `opened`. A failure ends the process.
Folder OpenDataTree(const std::string& root, bool createRoot, bool tracing,
                    std::vector<Folder>& opened) {
  const std::string path = JoinPath(root, "data");
  auto parent = OpenCheckedPath(root, createRoot, path);
  if (!parent.ok()) Refuse(parent.message());
  auto data = OpenOwnFolder(*parent, "data", true);
  if (!data.ok()) Refuse(fmt::format("cannot create data path: {}", data.message()));
  auto st = data->StatSelf();
  if (!st.ok()) Refuse(fmt::format("cannot create data path: {}", st.message()));
  if (Status s = CheckDataFolder(data->path(), *st); !s.ok()) Refuse(s.message());
  opened.push_back(*data);
  for (const char* sub : {"submit", "process", "events"}) {
    opened.push_back(*OpenSubfolder(*data, sub, true));
  }
  // The trace log's folder: made when tracing, checked whenever it is there.
  if (auto trace = OpenSubfolder(*data, "trace", tracing)) opened.push_back(*trace);
  return std::move(data).value();
}

}  // namespace

void checkPaths(bool tracing) {
  auto& log = logging::Kestor();
  const std::string data = DataPath();
  log.Info.Printf("data path is: {}\n", data);
  struct stat st;
  if (::stat(data.c_str(), &st) != 0) log.Info.Print("data path not found, creating it\n");
  std::vector<Folder> opened;
  Folder config = OpenDataTree(CurrentPath(), false, tracing, opened);
  // The spool and the event cache lie under the home root, which may be elsewhere (and is
  // made when missing). The folder check at start is not a traced operation: the home data
  // folder is formed here without dataDir.
  Folder home = config;
  if (const std::string homeRoot = HomeRoot(); JoinPath(homeRoot, "data") != data) {
    home = OpenDataTree(homeRoot, true, false, opened);
  }
  // Nothing writes yet: what an interrupted write left (possibly job secrets) can go.
  for (const Folder& folder : opened) folder.RemoveLeftovers();
  std::lock_guard lock(openedMu);
  configData = std::move(config);
  homeData = std::move(home);
}

Result<Folder> ConfigDataFolder() {
  std::lock_guard lock(openedMu);
  if (!configData) return MakeError("the data folders are not open yet");
  return *configData;
}

Result<Folder> HomeDataFolder() {
  std::lock_guard lock(openedMu);
  if (!homeData) return MakeError("the data folders are not open yet");
  return *homeData;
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
