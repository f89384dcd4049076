#include "events/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/files.hpp"

namespace rovuduv::events {
namespace {

constexpr std::string_view kTempPrefix = ".tmp-";  // the prefix IsTemporaryName knows

Error SystemError(std::string_view op, const std::string& path, int err) {
  return MakeError(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// Gives `tmp` the name `name` unless that name exists. Returns 0 or the system error.
int RenameNoReplace(const std::string& tmp, const std::string& name) {
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails on a taken name just the same.
  if (::link(tmp.c_str(), name.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

}  // namespace

Result<std::string> SaveToCache(const std::string& dir, std::string_view body, Clock& clock) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  const std::string tmp = fmt::format("{}/{}ev.{:x}", dir, kTempPrefix, rng());
  int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const std::string first = fmt::format("{}/{}.ev", dir, nanos);

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("open", first, errno);
  size_t off = 0;
  while (off < body.size()) {
    ssize_t n = ::write(fd, body.data() + off, body.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return SystemError("write", first, err);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SystemError("sync", first, err);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("close", first, err);
  }

  std::string name;
  for (;; ++nanos) {
    name = fmt::format("{}/{}.ev", dir, nanos);
    int err = RenameNoReplace(tmp, name);
    if (err == 0) break;
    if (err == EEXIST) continue;
    ::unlink(tmp.c_str());
    return SystemError("rename", name, err);
  }
  // The new name is durable only once the folder is.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return name;
}

Result<std::vector<CacheEntry>> ListCache(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return SystemError("open", dir, errno);
  std::vector<CacheEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || IsTemporaryName(name)) continue;
    std::string path = dir + "/" + name;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      folder = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!folder) out.push_back({std::move(name), std::move(path)});
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SystemError("readdirent", dir, err);
  std::sort(out.begin(), out.end(),
            [](const CacheEntry& a, const CacheEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace rovuduv::events
