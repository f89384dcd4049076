#include "cve/report_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/errno_text.hpp"

namespace rovuduv::cve {
namespace {

constexpr std::string_view kReportSuffix = ".json";

bool IsFolder(DIR* dir, const dirent& entry) {
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  // Some file systems leave the type out of the listing: look at the entry itself, without
  // following a link, as the listing would have shown it.
  struct stat st;
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

std::string ReportPath(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

bool IsReportName(std::string_view name) { return name.ends_with(kReportSuffix); }

Result<std::vector<std::string>> ListReports(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
  if (!dir) return MakeError(fmt::format("open {}: {}", folder, ErrnoText(errno)));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return MakeError(fmt::format("readdir {}: {}", folder, ErrnoText(errno)));
      break;
    }
    std::string_view name = entry->d_name;
    if (!IsReportName(name) || IsFolder(dir.get(), *entry)) continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The full paths of `names` in `folder`.
std::set<std::string, std::less<>> Paths(const std::string& folder,
                                         const std::vector<std::string>& names) {
  std::set<std::string, std::less<>> paths;
  for (const std::string& name : names) paths.insert(ReportPath(folder, name));
  return paths;
}

}  // namespace

Status FolderWatcher::Add() {
  Result<std::vector<std::string>> names = ListReports(folder_);
  if (!names.ok()) return names.error();
  std::set<std::string, std::less<>> listed = Paths(folder_, *names);
  std::lock_guard lock(mu_);
  known_ = std::move(listed);
  return Status::Ok();
}

Result<std::vector<std::string>> FolderWatcher::Poll() {
  Result<std::vector<std::string>> names = ListReports(folder_);
  if (!names.ok()) return names.error();
  std::set<std::string, std::less<>> listed = Paths(folder_, *names);
  std::vector<std::string> created;
  std::lock_guard lock(mu_);
  for (const std::string& path : listed) {  // sorted, and the names share one folder
    if (!known_.contains(path)) created.push_back(path);
  }
  known_ = std::move(listed);
  return created;
}

void FolderWatcher::Forget(const std::string& path) {
  std::lock_guard lock(mu_);
  known_.erase(path);
}

}  // namespace rovuduv::cve
