/*
 * Works on the entries of one opened folder, making its file-system calls through the injected
 * FileSystem. New content goes through WriteTemporary and appears under its final name only by a
 * rename, followed by a sync of the folder. Opens of existing files run through OpenLatest, which
 * copes with files replaced meanwhile, and openChecked, which then judges the opened descriptor
 * rather than the name. ReadOwn builds on that path, and RemoveLeftovers clears temporary files
 * that an interrupted write left.
 */
#include "base/folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/files.hpp"

namespace rovuduv {
namespace {

Error SystemError(std::string_view op, const std::string& path, int err) {
  return MakeError(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

// The prefix must stay the one IsTemporaryName tests, or RemoveLeftovers would no longer find
// these files. The generator is per thread, so it needs no lock.
std::string TemporaryName(std::string_view name) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format(".tmp-{}.{:x}", name, rng());
}

// Opens `name` under `dirfd` as a folder without following a link: anything but a folder is
// refused.
Result<UniqueFd> OpenFolderAt(FileSystem& fs, int dirfd, const std::string& name,
                              const std::string& path) {
  UniqueFd fd(fs.OpenAt(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
  if (!fd) return SystemError("open", path, errno);
  return fd;
}

}  // namespace

// Copies share the descriptor, which closes when the last of them goes. The file system is only
// pointed to and must outlive them all.
Folder::Folder(std::string path, UniqueFd fd, FileSystem& fs)
    : path_(std::move(path)), fd_(std::make_shared<const UniqueFd>(std::move(fd))), fs_(&fs) {}

Result<Folder> Folder::Open(const std::string& path, FileSystem& fs) {
  // AT_FDCWD resolves a relative path against the working directory once; later operations use the
  // descriptor.
  auto fd = OpenFolderAt(fs, AT_FDCWD, path, path);
  if (!fd.ok()) return fd.error();
  return Folder(path, std::move(fd).value(), fs);
}

Result<Folder> Folder::OpenSub(std::string_view name, bool create, mode_t mode) const {
  const std::string n(name);
  const std::string path = PathOf(name);
  // An existing entry is fine here and keeps its mode; the open below refuses it if it is not a
  // folder.
  if (create && fs_->MkdirAt(fd(), n.c_str(), mode) != 0 && errno != EEXIST) {
    return SystemError("mkdir", path, errno);
  }
  auto fd = OpenFolderAt(*fs_, this->fd(), n, path);
  if (!fd.ok()) return fd.error();
  return Folder(path, std::move(fd).value(), *fs_);
}

// Avoids a doubled slash: "/" and "a" give "/a", "spool" and "a" give "spool/a", and an empty path
// gives just "a".
std::string Folder::PathOf(std::string_view name) const {
  if (path_.empty() || path_.back() == '/') return fmt::format("{}{}", path_, name);
  return fmt::format("{}/{}", path_, name);
}

Status Folder::Write(std::string_view name, std::string_view data, mode_t mode) const {
  return WriteWith(name, mode, [&](int fd) -> Status {
    size_t off = 0;
    while (off < data.size()) {
      // A short write moves `off` on and the loop sends the rest. The real file system repeats
      // interrupted writes itself, so a negative count here ends the attempt.
      const ssize_t n = fs_->Write(fd, data.data() + off, data.size() - off);
      if (n < 0) return SystemError("write", PathOf(name), errno);
      off += static_cast<size_t>(n);
    }
    return Status::Ok();
  });
}

namespace {

// Creates a temporary file in `folder`, fills it and makes it durable; its name, or the error
// (nothing is left behind then).
Result<std::string> WriteTemporary(const Folder& folder, std::string_view name, mode_t mode,
                                   const std::function<Status(int fd)>& fill) {
  FileSystem& fs = folder.fs();
  const std::string tmp = TemporaryName(name);
  const std::string path = folder.PathOf(name);
  // Kept as a plain number so that the close goes through `fs` and its result can be checked.
  const int raw =
      fs.OpenAt(folder.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (raw < 0) return SystemError("open", path, errno);
  Status st = fill(raw);
  // The first error wins: after a failed `fill` the sync is skipped, yet the file is still closed
  // and then removed.
  if (st.ok() && fs.Fsync(raw) != 0) st = SystemError("sync", path, errno);
  if (fs.Close(raw) != 0 && st.ok()) st = SystemError("close", path, errno);
  if (!st.ok()) {
    fs.UnlinkAt(folder.fd(), tmp.c_str());
    return st.error();
  }
  // From here the caller must rename this entry or remove it.
  return tmp;
}

}  // namespace

Status Folder::WriteWith(std::string_view name, mode_t mode,
                         const std::function<Status(int fd)>& fill) const {
  auto tmp = WriteTemporary(*this, name, mode, fill);
  if (!tmp.ok()) return tmp.error();
  const std::string n(name);
  if (fs_->RenameAt(fd(), tmp->c_str(), fd(), n.c_str()) != 0) {
    const int err = errno;
    fs_->UnlinkAt(fd(), tmp->c_str());
    return SystemError("rename", PathOf(name), err);
  }
  return Sync();
}

// The content is written once, under a temporary name made from nameAt(0), and only the rename is
// repeated. With nameAt(0) and nameAt(1) taken, the third rename uses nameAt(2). There is no limit
// on attempts, so `nameAt` must reach a free name in the end.
Result<std::string> Folder::WriteNew(const std::function<std::string(int attempt)>& nameAt,
                                     std::string_view data, mode_t mode) const {
  const std::string first = nameAt(0);
  auto tmp = WriteTemporary(*this, first, mode, [&](int fd) -> Status {
    size_t off = 0;
    while (off < data.size()) {
      const ssize_t n = fs_->Write(fd, data.data() + off, data.size() - off);
      if (n < 0) return SystemError("write", PathOf(first), errno);
      off += static_cast<size_t>(n);
    }
    return Status::Ok();
  });
  if (!tmp.ok()) return tmp.error();
  std::string name = first;
  for (int attempt = 1;; ++attempt) {
    // RENAME_NOREPLACE checks and takes the name in one step; a separate existence check would let
    // another writer slip in between.
    if (fs_->RenameAt(fd(), tmp->c_str(), fd(), name.c_str(), RENAME_NOREPLACE) == 0) break;
    const int err = errno;
    if (err != EEXIST) {
      fs_->UnlinkAt(fd(), tmp->c_str());
      return SystemError("rename", PathOf(name), err);
    }
    name = nameAt(attempt);
  }
  if (Status st = Sync(); !st.ok()) return st.error();
  return name;
}

Result<UniqueFd> Folder::OpenOwn(std::string_view name, struct stat* st) const {
  const uid_t self = ::geteuid();
  return OpenRegular(name, std::span<const uid_t>(&self, 1), st);
}

Result<UniqueFd> Folder::OpenRegular(std::string_view name, std::span<const uid_t> owners,
                                     struct stat* st) const {
  return openChecked(name, O_RDONLY, 0, owners, st);
}

Result<UniqueFd> Folder::AppendOwn(std::string_view name, mode_t mode, struct stat* st) const {
  const uid_t self = ::geteuid();
  // O_APPEND puts each write at the current end of the file, and O_RDWR lets the same descriptor
  // read what is already there.
  return openChecked(name, O_RDWR | O_APPEND | O_CREAT, mode, std::span<const uid_t>(&self, 1), st);
}

// `st` must not be null here, unlike in the other open methods. O_NONBLOCK is still set on the
// returned descriptor, and the file's type is not checked; openChecked does both jobs for its
// callers.
Result<UniqueFd> Folder::OpenLatest(std::string_view name, int flags, mode_t mode, struct stat* st,
                                    int* err) const {
  // Opens of a name whose file was replaced in between, before the last one is kept as it is.
  constexpr int kReplacedRetries = 8;
  const std::string n(name);
  auto failure = [&](std::string_view op) {
    // Read before anything else, because building the message may change errno.
    const int e = errno;
    if (err != nullptr) *err = e;
    return SystemError(op, PathOf(name), e);
  };
  for (int attempt = 1;; ++attempt) {
    UniqueFd fd(
        fs_->OpenAt(this->fd(), n.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
    if (!fd) return failure("open");
    if (fs_->Fstat(fd.get(), st) != 0) return failure("stat");
    // A link count of 0 means the opened file has lost its name, so the next round opens whatever
    // holds the name now. The eighth open is returned even so, and openChecked then refuses it
    // with "has 0 links".
    if (st->st_nlink != 0 || attempt == kReplacedRetries) return fd;
  }
}

Result<UniqueFd> Folder::openChecked(std::string_view name, int flags, mode_t mode,
                                     std::span<const uid_t> owners, struct stat* st) const {
  struct stat own;
  // The checks need a status even when the caller wants none.
  struct stat* s = st != nullptr ? st : &own;
  auto opened = OpenLatest(name, flags, mode, s);
  if (!opened.ok()) return opened.error();
  UniqueFd fd = std::move(*opened);
  if (!S_ISREG(s->st_mode)) {
    return MakeError(fmt::format("open {}: not a regular file", PathOf(name)));
  }
  if (std::find(owners.begin(), owners.end(), s->st_uid) == owners.end()) {
    return MakeError(fmt::format("open {}: owned by uid {}", PathOf(name), s->st_uid));
  }
  // A second link would make the file reachable under another name too, so exactly one is
  // required.
  if (s->st_nlink != 1) {
    return MakeError(fmt::format("open {}: has {} links", PathOf(name), s->st_nlink));
  }
  // Reads and writes block from here on: a regular file never waits, and the flag would only
  // confuse code that takes the descriptor over.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The reported size sets the first buffer, but the end of the file decides the length, so a file
// that grows or shrinks meanwhile is still read correctly. `limit` bounds the buffer as well as
// the result.
Result<std::string> Folder::ReadOwn(std::string_view name, size_t limit) const {
  struct stat st;
  auto fd = OpenOwn(name, &st);
  if (!fd.ok()) return fd.error();
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    return MakeError(fmt::format("read {}: larger than {} bytes", PathOf(name), limit));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // The file grew since the status was taken: read on, within the limit.
      if (out.size() >= limit) {
        // The buffer is full at the limit, so one more byte tells a file of exactly `limit` bytes,
        // which is accepted, from a longer one.
        char probe;
        const ssize_t n = fs_->Read(fd->get(), &probe, 1);
        if (n < 0) return SystemError("read", PathOf(name), errno);
        if (n == 0) break;
        return MakeError(fmt::format("read {}: larger than {} bytes", PathOf(name), limit));
      }
      // Doubles, starting from at least 4096 and stopping at the limit: with a limit of 10000, an
      // empty buffer grows to 4096, 8192 and then 10000.
      out.resize(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    }
    const ssize_t n = fs_->Read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0) return SystemError("read", PathOf(name), errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<struct stat> Folder::Stat(std::string_view name) const {
  const std::string n(name);
  struct stat st;
  if (fs_->StatAt(fd(), n.c_str(), &st) != 0) return SystemError("stat", PathOf(name), errno);
  return st;
}

Result<struct stat> Folder::StatSelf() const {
  struct stat st;
  if (fs_->Fstat(fd(), &st) != 0) return SystemError("stat", path_, errno);
  return st;
}

Result<std::string> Folder::ReadLink(std::string_view name) const {
  const std::string n(name);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t len = fs_->ReadLinkAt(fd(), n.c_str(), target.data(), target.size());
    if (len < 0) return SystemError("readlink", PathOf(name), errno);
    // Only a length below the buffer size proves the target complete. One of 300 bytes fills the
    // first 256, so it is read again with 512 and then returned.
    if (static_cast<size_t>(len) < target.size()) {
      target.resize(static_cast<size_t>(len));
      return target;
    }
    // Perhaps cut short: read again with room to spare.
    target.resize(target.size() * 2);
  }
}

Status Folder::Remove(std::string_view name) const {
  const std::string n(name);
  // Called without AT_REMOVEDIR, so a subfolder is not removed but reported as an error.
  if (fs_->UnlinkAt(fd(), n.c_str()) != 0) return SystemError("remove", PathOf(name), errno);
  return Status::Ok();
}

Status Folder::Rename(std::string_view from, std::string_view to) const {
  const std::string f(from);
  const std::string t(to);
  // Does not sync the folder; a caller that needs the new name to survive a crash calls Sync
  // afterwards.
  if (fs_->RenameAt(fd(), f.c_str(), fd(), t.c_str()) != 0) {
    return SystemError("rename", fmt::format("{} {}", PathOf(from), PathOf(to)), errno);
  }
  return Status::Ok();
}

Result<std::vector<FolderEntry>> Folder::List() const {
  std::vector<FolderEntry> out;
  if (fs_->List(fd(), &out) != 0) return SystemError("open", path_, errno);
  return out;
}

Status Folder::Sync() const {
  if (fs_->Fsync(fd()) != 0) return SystemError("sync", path_, errno);
  return Status::Ok();
}

// The listing is complete before the first removal, so removals cannot disturb it. A failed
// listing counts as 0, and a file that cannot be removed is passed over uncounted.
size_t Folder::RemoveLeftovers() const {
  auto entries = List();
  if (!entries.ok()) return 0;
  size_t removed = 0;
  for (const FolderEntry& e : *entries) {
    // The type check leaves folders and links alone even when their names carry the temporary
    // prefix.
    if (e.type == DT_REG && IsTemporaryName(e.name) && Remove(e.name).ok()) ++removed;
  }
  return removed;
}

}  // namespace rovuduv
