#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace rovuduv {

// One entry of a folder: its name and its type (DT_REG, DT_DIR, DT_LNK, DT_FIFO, ...), never
// DT_UNKNOWN: a file system that does not say is asked with a stat that follows no link.
struct FolderEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The file-system calls made on the agent's own folders (the job spool, the event cache),
// each relative to an opened folder. Every call behaves as the system call of that name: on
// failure it returns -1 with errno set. The real one passes straight through; a test derives
// from it and overrides one call to fail at one exact moment (a full disk, an I/O error, too
// many open files), so that no test hook has to live in the code that uses it.
//
// Threading: the real file system is stateless and may be called from any thread.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // openat(2) with O_CLOEXEC added.
  virtual int OpenAt(int dirfd, const char* name, int flags, mode_t mode = 0);
  virtual ssize_t Read(int fd, void* buf, size_t count);
  virtual ssize_t Write(int fd, const void* buf, size_t count);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Fstat(int fd, struct stat* st);
  // fstatat(2) with AT_SYMLINK_NOFOLLOW: a link is described, never followed.
  virtual int StatAt(int dirfd, const char* name, struct stat* st);
  // renameat2(2); `flags` may be RENAME_NOREPLACE, which a file system without it is given
  // the same meaning by a hard link and an unlink.
  virtual int RenameAt(int fromdir, const char* from, int todir, const char* to,
                       unsigned flags = 0);
  virtual int UnlinkAt(int dirfd, const char* name, int flags = 0);
  virtual int MkdirAt(int dirfd, const char* name, mode_t mode);
  // readlinkat(2): the target of the link `name`, not terminated, at most `size` bytes.
  virtual ssize_t ReadLinkAt(int dirfd, const char* name, char* buf, size_t size);
  // Every entry of the folder open as `dirfd` but "." and "..", in the order the file system
  // gives them. The descriptor itself is left as it was.
  virtual int List(int dirfd, std::vector<FolderEntry>* out);
  // fstatvfs(2): the size and free space of the file system that holds `fd`.
  virtual int Fstatvfs(int fd, struct statvfs* st);
};

// The process-wide real file system.
FileSystem& RealFileSystem();

}  // namespace rovuduv
