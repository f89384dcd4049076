#include "diag/prune.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>

#include "diag/file_rotator.hpp"
#include "logging/sink.hpp"

namespace rovuduv::diag {
namespace {

void Report(const std::string& cause, const std::string& path) {
  logging::CurrentSink().Write(logging::Stream::Err,
                               fmt::format(fmt::runtime(kNoFileInfo), cause, path));
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir == ".") return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

bool OldRotatedFile(const PruneJob& job, const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  if (static_cast<int64_t>(st.st_mtim.tv_sec) >= job.nowSeconds - job.MaxDays * 86400) return false;
  return path.starts_with(job.fileNameOnly) && path.ends_with(job.suffix);
}

// A folder still to read: the name `name` in the opened folder `parent`.
struct Pending {
  Folder parent;
  std::string name;
  std::string path;
};

// Reads one folder: deletes its old rotated files and queues its subfolders.
void Walk(const PruneJob& job, const Folder& folder, const std::string& dir,
          std::vector<Pending>& pending) {
  auto entries = folder.List();
  if (!entries.ok()) {
    Report(entries.message(), dir);
    return;
  }
  for (const FolderEntry& e : *entries) {
    const std::string path = Join(dir, e.name);
    if (path == job.Filename) continue;
    auto st = folder.Stat(e.name);
    if (!st.ok()) {
      Report(st.message(), path);
      continue;
    }
    if (S_ISDIR(st->st_mode)) {
      pending.push_back(Pending{folder, e.name, path});
    } else if (OldRotatedFile(job, path, *st)) {
      static_cast<void>(folder.Remove(e.name));  // one another walk deleted first is no error
    }
  }
}

}  // namespace

void deleteOldFiles(const PruneJob& job) {
  const std::string root = FolderOf(job.Filename);
  std::optional<Folder> top = job.folder;
  if (!top) {
    auto opened = Folder::Open(root);
    if (!opened.ok()) {
      Report(opened.message(), root);
      return;
    }
    top = std::move(opened).value();
  }
  // Folders still to read, each opened from its parent only when its turn comes: a wide tree
  // holds one descriptor per level, and a deep one no stack.
  std::vector<Pending> pending;
  Walk(job, *top, root, pending);
  while (!pending.empty()) {
    Pending next = std::move(pending.back());
    pending.pop_back();
    auto sub = next.parent.OpenSub(next.name);
    if (!sub.ok()) {
      Report(sub.message(), next.path);
      continue;
    }
    Walk(job, *sub, next.path, pending);
  }
}

}  // namespace rovuduv::diag
