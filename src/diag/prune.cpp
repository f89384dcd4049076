#include "diag/prune.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "diag/file_rotator.hpp"
#include "logging/sink.hpp"

namespace rovuduv::diag {
namespace {

void Report(int err, const std::string& op, const std::string& path) {
  logging::CurrentSink().Write(
      logging::Stream::Err, fmt::format(fmt::runtime(kNoFileInfo),
                                        fmt::format("{} {}: {}", op, path, ErrnoText(err)), path));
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
  if (S_ISDIR(st.st_mode)) return false;
  if (static_cast<int64_t>(st.st_mtim.tv_sec) >= job.nowSeconds - job.MaxDays * 86400) return false;
  return path.starts_with(job.fileNameOnly) && path.ends_with(job.suffix);
}

}  // namespace

void deleteOldFiles(const PruneJob& job) {
  const std::string root = FolderOf(job.Filename);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    Report(errno, "lstat", root);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  // Folders still to read; an explicit list, so a deep tree holds no stack or descriptors.
  std::vector<std::string> folders{root};
  while (!folders.empty()) {
    const std::string dir = std::move(folders.back());
    folders.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
      Report(errno, "open", dir);
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : names) {
      const std::string path = Join(dir, name);
      if (path == job.Filename) continue;
      if (::lstat(path.c_str(), &st) != 0) {
        Report(errno, "lstat", path);
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(path);
      } else if (OldRotatedFile(job, path, st)) {
        ::unlink(path.c_str());  // a file another walk deleted first is no error
      }
    }
  }
}

}  // namespace rovuduv::diag
