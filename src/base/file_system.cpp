/*
 * Carries out file operations as plain system calls and leaves errno for the caller to read on
 * failure. Opens, reads and writes cut off by a signal are repeated, while RenameAt and List build
 * their result from several calls. The methods keep no state, so the one object that
 * RealFileSystem hands out serves all its users.
 */
#include "base/file_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.hpp"

namespace rovuduv {

int FileSystem::OpenAt(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t FileSystem::Read(int fd, void* buf, size_t count) {
  ssize_t n;
  do {
    n = ::read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

// May write fewer than `count` bytes, as write(2) does; callers such as Folder::Write loop over
// the rest.
ssize_t FileSystem::Write(int fd, const void* buf, size_t count) {
  ssize_t n;
  do {
    n = ::write(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

int FileSystem::Fsync(int fd) { return ::fsync(fd); }

// Not repeated on EINTR: Linux has already freed the number by then, and a second close could hit
// a descriptor another thread just opened.
int FileSystem::Close(int fd) { return ::close(fd); }

int FileSystem::Fstat(int fd, struct stat* st) { return ::fstat(fd, st); }

int FileSystem::StatAt(int dirfd, const char* name, struct stat* st) {
  return ::fstatat(dirfd, name, st, AT_SYMLINK_NOFOLLOW);
}

int FileSystem::RenameAt(int fromdir, const char* from, int todir, const char* to, unsigned flags) {
  if (::renameat2(fromdir, from, todir, to, flags) == 0) return 0;
  // A taken name (EEXIST) returns here with errno intact; only a missing flag goes on to the hard
  // link.
  if ((flags & RENAME_NOREPLACE) == 0 || (errno != EINVAL && errno != ENOSYS)) return -1;
  // A file system without the flag: a hard link fails on a taken name just the same.
  if (::linkat(fromdir, from, todir, to, 0) != 0) return -1;
  ::unlinkat(fromdir, from, 0);
  return 0;
}

int FileSystem::UnlinkAt(int dirfd, const char* name, int flags) {
  return ::unlinkat(dirfd, name, flags);
}

int FileSystem::MkdirAt(int dirfd, const char* name, mode_t mode) {
  return ::mkdirat(dirfd, name, mode);
}

ssize_t FileSystem::ReadLinkAt(int dirfd, const char* name, char* buf, size_t size) {
  return ::readlinkat(dirfd, name, buf, size);
}

int FileSystem::List(int dirfd, std::vector<FolderEntry>* out) {
  // The listing reads through a descriptor of its own, so the folder's stays where it was.
  UniqueFd own(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return -1;
  DIR* dir = ::fdopendir(own.get());
  if (dir == nullptr) return -1;
  // From here the directory stream owns the descriptor, and closing the stream closes it.
  own.release();
  out->clear();
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    FolderEntry entry{std::string(name), e->d_type};
    if (entry.type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Turns mode bits into a directory type: 0100644 becomes DT_REG.
        entry.type = IFTODT(st.st_mode);
      }
    }
    out->push_back(std::move(entry));
    // readdir returns null both at the end and on error, so errno must be zero before the next
    // call; the stat above may have set it.
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

int FileSystem::Fstatvfs(int fd, struct statvfs* st) { return ::fstatvfs(fd, st); }

FileSystem& RealFileSystem() {
  static FileSystem fs;
  return fs;
}

}  // namespace rovuduv
