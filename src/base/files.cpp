/*
 * Reads whole files and replaces files in one step, working on paths. WriteFileAtomic passes its
 * data through WriteAll as the `fill` of WriteFileAtomicWith, which creates, syncs and renames the
 * temporary file. Both readers open with flags of their own and hand the descriptor to ReadOpen,
 * which closes it on every return. Errors name the caller's path, not the temporary one.
 */
#include "base/files.hpp"
#include "base/errno_text.hpp"
#include "base/unique_fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

namespace rovuduv {
namespace {

// folder.cpp spells the same prefix out in its TemporaryName; the two must change together, or
// IsTemporaryName misses the files written there.
constexpr std::string_view kTempPrefix = ".tmp-";

std::string Errno(const std::string& op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, ErrnoText(err));
}

// "a/b" gives "a", "/b" gives "/", and a bare "b" gives ".".
std::string DirName(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

bool IsTemporaryName(std::string_view name) { return name.starts_with(kTempPrefix); }

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t off = 0;
  while (off < data.size()) {
    // A write may take only part: if 4 of 10 bytes go out, the next call starts at offset 4 with 6
    // left. Empty data makes no call.
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(Errno("write", path, errno));
    }
    off += static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return WriteFileAtomicWith(path, mode, [&](int fd) { return WriteAll(fd, data, path); });
}

Status WriteFileAtomicWith(const std::string& path, mode_t mode,
                           const std::function<Status(int fd)>& fill) {
  const std::string dir = DirName(path);
  const std::string base =
      path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Beside the target, so the rename stays within one file system, where it is atomic: "spool/a"
  // is written as "spool/.tmp-a." plus a random hex number.
  const std::string tmp = fmt::format("{}/{}{}.{:x}", dir, kTempPrefix, base, rng());

  // O_EXCL makes a name collision an error instead of overwriting another writer's file.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return MakeError(Errno("open", path, errno));
  if (Status st = fill(fd.get()); !st.ok()) {
    fd.reset();
    ::unlink(tmp.c_str());
    return st;
  }
  // The content must reach the disk before the rename, or a crash could leave `path` naming an
  // incomplete file.
  if (::fsync(fd.get()) != 0) {
    // Saved first, because the cleanup calls may change errno.
    int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return MakeError(Errno("sync", path, err));
  }
  fd.reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return MakeError(Errno("rename", path, err));
  }
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) {
    ::fsync(dfd.get());
  }
  return Status::Ok();
}

namespace {

// Reads the file open as `fd`, which it takes over.
Result<std::string> ReadOpen(int fd, const std::string& path, bool regularOnly) {
  const UniqueFd owned(fd);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) != 0) return MakeError(Errno("stat", path, errno));
  if (regularOnly && !S_ISREG(st.st_mode)) {
    return MakeError(fmt::format("read {}: not a regular file", path));
  }
  // Only a hint for the allocation: the loop below reads to the end of the file whatever size was
  // reported.
  if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(Errno("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return MakeError(Errno("open", path, errno));
  return ReadOpen(fd, path, false);
}

Result<std::string> ReadOwnFile(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that ReadOpen can
  // refuse it by type.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return MakeError(Errno("open", path, errno));
  return ReadOpen(fd, path, true);
}

}  // namespace rovuduv
