#pragma once

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_system.hpp"

namespace rovuduv::testing {

// A file system that fails the calls a test names, each with a chosen error: the open,
// write, rename, removal or listing of an entry whose name begins with a given text (a
// write is known by the name its descriptor was opened under), a given number of times or
// until the fault is cleared. Everything else passes through.
//
// Threading: faults may be set and cleared while other threads call.
class FaultyFileSystem : public FileSystem {
 public:
  enum class Call { Open, Write, Rename, Unlink, List };
  static constexpr int kAlways = -1;

  // Fails `call` on names that begin with `prefix` (every name for List) with `err`,
  // `times` times (kAlways: until Clear).
  void Fail(Call call, std::string prefix, int err, int times = kAlways) {
    std::lock_guard lock(mu_);
    faults_.push_back({call, std::move(prefix), err, times});
  }
  void Clear() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  // How many calls were failed so far.
  int failed() const {
    std::lock_guard lock(mu_);
    return failed_;
  }

  int OpenAt(int dirfd, const char* name, int flags, mode_t mode = 0) override {
    if (Hit(Call::Open, name)) return -1;
    const int fd = FileSystem::OpenAt(dirfd, name, flags, mode);
    if (fd >= 0) {
      std::lock_guard lock(mu_);
      names_[fd] = name;
    }
    return fd;
  }
  ssize_t Write(int fd, const void* buf, size_t count) override {
    std::string name;
    {
      std::lock_guard lock(mu_);
      auto it = names_.find(fd);
      if (it != names_.end()) name = it->second;
    }
    if (Hit(Call::Write, name)) return -1;
    return FileSystem::Write(fd, buf, count);
  }
  int Close(int fd) override {
    {
      std::lock_guard lock(mu_);
      names_.erase(fd);
    }
    return FileSystem::Close(fd);
  }
  int RenameAt(int fromdir, const char* from, int todir, const char* to,
               unsigned flags = 0) override {
    if (Hit(Call::Rename, from)) return -1;
    return FileSystem::RenameAt(fromdir, from, todir, to, flags);
  }
  int UnlinkAt(int dirfd, const char* name, int flags = 0) override {
    if (Hit(Call::Unlink, name)) return -1;
    return FileSystem::UnlinkAt(dirfd, name, flags);
  }
  int List(int dirfd, std::vector<FolderEntry>* out) override {
    if (Hit(Call::List, "")) return -1;
    return FileSystem::List(dirfd, out);
  }

 private:
  struct Fault {
    Call call;
    std::string prefix;
    int err;
    int times;
  };

  // True, with errno set, when a fault takes this call.
  bool Hit(Call call, std::string_view name) {
    std::lock_guard lock(mu_);
    for (Fault& f : faults_) {
      if (f.call != call || f.times == 0 || !name.starts_with(f.prefix)) continue;
      if (f.times > 0) --f.times;
      ++failed_;
      errno = f.err;
      return true;
    }
    return false;
  }

  mutable std::mutex mu_;
  std::vector<Fault> faults_;         // guarded by mu_
  std::map<int, std::string> names_;  // guarded by mu_: the name each descriptor was opened as
  int failed_ = 0;                    // guarded by mu_
};

}  // namespace rovuduv::testing
