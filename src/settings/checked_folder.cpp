/*
 * Opens folders one name at a time, each relative to a descriptor already held, so that a path is
 * accepted only when no other user could swap a part of it. OpenCheckedPath walks from "/" and
 * passes each folder it opens through CheckOpened to CheckAncestor before looking up a name inside
 * it. OpenOwnFolder then takes a single step below such a folder and leaves the stricter
 * CheckDataFolder to its caller. The first failure ends the work and comes back as an error;
 * folders made until then stay.
 */
#include "settings/checked_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace rovuduv::settings {
namespace {

// The folders of the agent are its own alone, whatever the file-creation mask.
constexpr mode_t kFolderMode = 0700;
// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Empty pieces drop out, so "/a//b/" gives "a", "b" and "/" gives nothing. "." and ".." are kept
// for the walk to resolve.
std::deque<std::string> Pieces(std::string_view path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

Error CallError(std::string_view what, std::string_view op, const std::string& path, int err) {
  return MakeError(fmt::format("cannot {} data path: {} {}: {}", what, op, path, ErrnoText(err)));
}

Status CheckOpened(const Folder& folder, const std::string& data) {
  auto st = folder.StatSelf();
  if (!st.ok()) return MakeError(fmt::format("cannot open data path: {}", st.message()));
  return CheckAncestor(folder.path(), *st, data);
}

}  // namespace

Status CheckAncestor(const std::string& path, const struct stat& st, const std::string& data) {
  const uid_t self = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != self) {
    return MakeError(fmt::format(
        "folder {} above the data folder {} is owned by user {}, not by root or the agent's "
        "user {}; run \"chown {} {}\"",
        path, data, st.st_uid, self, self, path));
  }
  const bool loose = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  // The sticky exception holds for root's folders only: root's 1777 passes, while 1777 owned by
  // the agent's user is refused, as is root's 0775.
  const bool rootsSticky = st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if (loose && !rootsSticky) {
    return MakeError(fmt::format(
        "folder {} above the data folder {} is writable by group or others (mode {:04o}); run "
        "\"chmod go-w {}\"",
        path, data, st.st_mode & 07777, path));
  }
  return Status::Ok();
}

Status CheckDataFolder(const std::string& dir, const struct stat& st) {
  const uid_t self = ::geteuid();
  // Stricter than CheckAncestor: root is not accepted as owner here, and the sticky bit excuses
  // nothing.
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

Result<Folder> OpenCheckedPath(const std::string& path, bool create, const std::string& data) {
  auto root = Folder::Open("/");
  if (!root.ok()) return MakeError(fmt::format("cannot open data path: {}", root.message()));
  // The folders walked so far, "/" first; ".." steps back within them, never past "/".
  std::vector<Folder> held{*root};
  if (Status s = CheckOpened(held.back(), data); !s.ok()) return s.error();
  std::deque<std::string> pending = Pieces(path);
  // Counted over the whole walk, not per name, so links that point at each other end with ELOOP at
  // the 41st.
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // Stepping back reuses the folder already opened and checked. After a link, this is the
      // parent of the link's target, not of the link.
      if (held.size() > 1) held.pop_back();
      continue;
    }
    const Folder here = held.back();
    const std::string at = here.PathOf(name);
    struct stat st;
    bool made = false;
    if (::fstatat(here.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) return CallError("open", "stat", at, errno);
      // EEXIST means that the name appeared after the stat; the walk goes on and opens what is
      // there now.
      if (::mkdirat(here.fd(), name.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return CallError("create", "mkdir", at, errno);
      }
      made = true;
    } else if (S_ISLNK(st.st_mode)) {
      // The link lies in a folder that passed the checks: its target is walked and checked
      // in turn, from "/" when it is absolute.
      if (++links > kMaxLinks) return CallError("open", "open", at, ELOOP);
      auto target = here.ReadLink(name);
      if (!target.ok())
        return MakeError(fmt::format("cannot open data path: {}", target.message()));
      std::deque<std::string> more = Pieces(*target);
      // The target's pieces go before the rest of the path. With "b" in /a linking to "../x/y",
      // the walk of /a/b/c has "c" pending, then "..", "x", "y", "c", and ends at /x/y/c. The link
      // itself never enters `held`, so a relative target starts from the folder that holds it.
      pending.insert(pending.begin(), more.begin(), more.end());
      if (target->starts_with("/")) held.erase(held.begin() + 1, held.end());
      continue;
    }
    auto sub = here.OpenSub(name);
    if (!sub.ok()) return MakeError(fmt::format("cannot open data path: {}", sub.message()));
    // The file-creation mask may have taken bits away (or, at 000, given none away).
    if (made && ::fchmod(sub->fd(), kFolderMode) != 0)
      return CallError("create", "chmod", at, errno);
    held.push_back(std::move(sub).value());
    if (Status s = CheckOpened(held.back(), data); !s.ok()) return s.error();
  }
  return held.back();
}

Result<Folder> OpenOwnFolder(const Folder& parent, std::string_view name, bool create) {
  const std::string n(name);
  const std::string at = parent.PathOf(name);
  struct stat st;
  bool made = false;
  if (::fstatat(parent.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT || !create) {
      return MakeError(fmt::format("stat {}: {}", at, ErrnoText(errno)));
    }
    if (::mkdirat(parent.fd(), n.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return MakeError(fmt::format("mkdir {}: {}", at, ErrnoText(errno)));
    }
    made = true;
  } else if (S_ISLNK(st.st_mode)) {
    // Unlike the walk above, a link is not followed here, wherever it leads.
    return MakeError(fmt::format("{} is a symbolic link, not a folder", at));
  }
  auto sub = parent.OpenSub(name);
  if (!sub.ok()) return sub.error();
  // A folder that the stat found keeps its mode, so that the caller's check judges it as it was.
  if (made && ::fchmod(sub->fd(), kFolderMode) != 0) {
    return MakeError(fmt::format("chmod {}: {}", at, ErrnoText(errno)));
  }
  return sub;
}

}  // namespace rovuduv::settings
