/*
 * Lists, opens, reads and removes reports through a held folder handle, and tells by comparing
 * Looks whether a file is still the one seen earlier. A report passes from OpenReport, which
 * checks what it is, to ReadReport, which checks that it held still, and then to
 * RemoveIfUnchanged. Open must succeed before a report can be opened or removed; List calls it
 * again when the held folder is gone. The handle and its owner's id are shared between threads
 * under mu_, and file calls run on copies taken from there.
 */
#include "cve/report_folder.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace rovuduv::cve {
namespace {

constexpr std::string_view kReportSuffix = ".json";

// "<op> <path>: <system text>" for the error in errno.
Error SystemError(std::string_view op, const ReportFolder& folder, std::string_view name) {
  // Saved first, because building the message may itself change errno. Callers must come here
  // straight after the failed call.
  const int err = errno;
  return MakeError(fmt::format("{} {}: {}", op, folder.PathOf(name), ErrnoText(err)));
}

}  // namespace

bool IsReportName(std::string_view name) { return name.ends_with(kReportSuffix); }

Look Look::Of(const struct stat& st) { return Look{st.st_dev, st.st_ino, st.st_size, st.st_mtim}; }

// Size alone would miss a rewrite of the same length; the change time, compared to the nanosecond,
// catches it.
bool Look::operator==(const Look& other) const {
  return SameFile(other) && size == other.size && mtime.tv_sec == other.mtime.tv_sec &&
         mtime.tv_nsec == other.mtime.tv_nsec;
}

bool Look::Settled(std::chrono::system_clock::time_point now) const {
  const auto changed = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec)));
  // A change time in the future gives a negative age, so such a report does not count as settled
  // by age.
  return now - changed >= kSettleAge;
}

ReportFolder::ReportFolder(std::string path, FileSystem& fs) : path_(std::move(path)), fs_(fs) {}

std::string ReportFolder::PathOf(std::string_view name) const {
  // A path of "/" gives "/a.json" rather than "//a.json"; back() needs the check for an empty path
  // before it.
  if (!path_.empty() && path_.back() == '/') return path_ + std::string(name);
  return path_ + "/" + std::string(name);
}

std::optional<Folder> ReportFolder::current() const {
  std::lock_guard lock(mu_);
  return folder_;
}

Status ReportFolder::Open() {
  auto opened = Folder::Open(path_, fs_);
  if (!opened.ok()) return opened.error();
  auto self = opened->StatSelf();
  if (!self.ok()) return self.error();
  // Stored only after both steps succeeded, so a failed Open leaves the earlier folder in place.
  // Handle and owner change under one lock, so OpenReport takes a matching pair.
  std::lock_guard lock(mu_);
  folder_ = std::move(opened).value();
  folderOwner_ = self->st_uid;
  return Status::Ok();
}

Result<std::vector<Listed>> ReportFolder::List() {
  std::optional<Folder> folder = current();
  // A folder never opened takes the same way as one whose status cannot be read. A removed folder
  // still answers through its open handle, but with a link count of 0.
  auto self = folder ? folder->StatSelf() : Result<struct stat>(MakeError(""));
  if (!self.ok() || self->st_nlink == 0) {
    // Removed since it was opened: whatever now stands under the path is taken like the
    // folder at start.
    if (Status reopened = Open(); !reopened.ok()) return reopened.error();
    // The earlier copy still refers to the old folder.
    folder = current();
  }
  auto entries = folder->List();
  if (!entries.ok()) return entries.error();
  std::vector<Listed> out;
  for (const FolderEntry& e : *entries) {
    // Some file systems do not report an entry's type here, so folders are checked for again by
    // status below.
    if (!IsReportName(e.name) || e.type == DT_DIR) continue;
    auto st = folder->Stat(e.name);
    if (!st.ok() || S_ISDIR(st->st_mode)) continue;  // gone since the listing, or replaced
    out.push_back(Listed{e.name, Look::Of(*st)});
  }
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

Opening ReportFolder::OpenReport(std::string_view name) const {
  Opening out;
  std::optional<Folder> folder;
  uid_t folderOwner;
  {
    std::lock_guard lock(mu_);
    folder = folder_;
    folderOwner = folderOwner_;
  }
  if (!folder) {
    out.status = MakeError(fmt::format("open {}: folder not opened", PathOf(name)));
    return out;
  }
  const uid_t owners[] = {0, ::geteuid(), folderOwner};
  // Zero marks that no status was filled in; a real file's mode has type bits and is never 0. The
  // failure branch below tells the two cases apart by it.
  out.st.st_mode = 0;
  auto fd = folder->OpenRegular(name, owners, &out.st);
  if (!fd.ok()) {
    out.status = fd.error();
    if (out.st.st_mode != 0) {
      // It was opened and then refused for what it is.
      out.refused = true;
    } else if (auto st = folder->Stat(name); st.ok() && !S_ISREG(st->st_mode)) {
      // Not even opened, for what it is: a link, a socket.
      out.refused = true;
      out.st = *st;
    }
    return out;
  }
  // Checked before out.fd is set, so a report over the limit is never handed on for reading.
  if (static_cast<unsigned long long>(out.st.st_size) > kMaxReportSize) {
    out.status =
        MakeError(fmt::format("read {}: larger than {} bytes", PathOf(name), kMaxReportSize));
    out.refused = true;
    return out;
  }
  out.fd = std::move(fd).value();
  return out;
}

Result<std::optional<std::string>> ReportFolder::ReadReport(const Opening& report,
                                                            std::string_view name) const {
  const int fd = report.fd.get();
  // The size was bounded by OpenReport. An empty report skips the loop and yields an empty string,
  // which differs from none.
  std::string bytes(static_cast<size_t>(report.st.st_size), '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = fs_.Read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) return SystemError("read", *this, name);
    if (n == 0) return std::optional<std::string>();  // shorter than when it was opened
    got += static_cast<size_t>(n);
  }
  // Asks for one byte past the recorded size: a report opened at 100 bytes that has grown to 120
  // yields one here.
  char more;
  const ssize_t n = fs_.Read(fd, &more, 1);
  if (n < 0) return SystemError("read", *this, name);
  if (n > 0) return std::optional<std::string>();  // longer
  // Catches a rewrite in place that kept the length, which the byte counts cannot show.
  struct stat after;
  if (fs_.Fstat(fd, &after) != 0) return SystemError("stat", *this, name);
  if (!(Look::Of(after) == Look::Of(report.st))) return std::optional<std::string>();
  return std::optional<std::string>(std::move(bytes));
}

Removal ReportFolder::RemoveIfUnchanged(std::string_view name, const Look& read) const {
  std::optional<Folder> folder = current();
  if (!folder) return Removal::kFailed;
  auto st = folder->Stat(name);
  if (!st.ok()) return Removal::kGone;
  const Look now = Look::Of(*st);
  // Tested before equality, which fails for a different file as well as for a changed one and
  // could not tell them apart.
  if (!now.SameFile(read)) return Removal::kReplaced;
  if (!(now == read)) return Removal::kChanged;
  // A writer that renames a new report over this name between the look above and the
  // removal below loses it; the window is one system call wide.
  return folder->Remove(name).ok() ? Removal::kRemoved : Removal::kFailed;
}

bool ReportFolder::OpenToAll() const {
  std::optional<Folder> folder = current();
  if (!folder) return false;
  auto self = folder->StatSelf();
  // Mode 0777 gives true, 1777 and 0755 false: the sticky bit keeps users from removing or
  // renaming each other's files.
  return self.ok() && (self->st_mode & S_IWOTH) != 0 && (self->st_mode & S_ISVTX) == 0;
}

}  // namespace rovuduv::cve
