#include "cve/exporter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/files.hpp"
#include "cve/delay_text.hpp"
#include "cve/random_delay.hpp"
#include "logging/logger.hpp"

namespace rovuduv::cve {
namespace {

constexpr mode_t kFolderMode = 0755;

// Creates `path` and its missing parents with `mode` (reduced by the file-creation mask).
// Error: "mkdir %s: %s".
Status MakeFolders(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return MakeError(fmt::format("mkdir {}: {}", path, ErrnoText(ENOTDIR)));
  }
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status parent = MakeFolders(path.substr(0, slash), mode); !parent.ok()) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return MakeError(fmt::format("mkdir {}: {}", path, ErrnoText(err)));
  }
  return Status::Ok();
}

std::string AbsoluteFolder(std::string_view given) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path path = fs::absolute(fs::path(given), ec);
  if (ec) path = fs::path(given);
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

std::unique_ptr<CVEExporter> NewCVEExporter(control::Thalon& ctl, std::string_view pathToWatch,
                                            ExporterEnv env) {
  return std::unique_ptr<CVEExporter>(
      new CVEExporter(ctl, AbsoluteFolder(pathToWatch), std::move(env)));
}

CVEExporter::CVEExporter(control::Thalon& ctl, std::string pathToWatch, ExporterEnv env)
    : ctl_(ctl),
      w_(pathToWatch),
      pathToWatch_(std::move(pathToWatch)),
      clock_(env.clock != nullptr ? *env.clock : RealClock()),
      pollPeriod_(env.pollPeriod),
      drawDelay_(env.drawDelay ? std::move(env.drawDelay) : RandomDelay) {}

CVEExporter::~CVEExporter() = default;

size_t CVEExporter::queued() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

Status CVEExporter::Start(int64_t minutes) {
  if (Status s = startUp(minutes); !s.ok()) return s;
  auto& log = logging::Kestor();
  uploader_ = std::jthread([this](std::stop_token stop) { uploadLoop(stop); });
  log.Info.Printf("watching for new CVE (*.json) reports at {}\n", pathToWatch_);
  poller_ = std::jthread([this](std::stop_token stop) { pollLoop(stop); });
  return Status::Ok();
}

Status CVEExporter::startUp(int64_t minutes) {
  // The delays are drawn from 0 to minutes × 60 − 1 seconds: an empty range is refused
  // rather than turned into some other delay.
  if (minutes < 1 || minutes > kMaxDelayMinutes) {
    return MakeError(
        fmt::format("invalid CVE upload delay {}: --cve-up-delay must be from 1 to {} minutes",
                    minutes, kMaxDelayMinutes));
  }
  minutes_ = minutes;
  auto& log = logging::Kestor();

  struct stat st;
  if (::stat(pathToWatch_.c_str(), &st) != 0 && errno == ENOENT) {
    if (Status made = MakeFolders(pathToWatch_, kFolderMode); !made.ok()) {
      return MakeError(fmt::format("cannot create cve folder: {}", made.message()));
    }
  }
  if (Status added = w_.Add(); !added.ok()) return added;

  log.Info.Print("inspecting CVE path for existing reports\n");
  Result<std::vector<std::string>> names = ListReports(pathToWatch_);
  if (!names.ok()) logging::CheckErr(log, &names.error(), "cannot read CVE path");
  for (const std::string& name : *names) {
    const std::string file = ReportPath(pathToWatch_, name);
    settle(file, post(file, std::chrono::seconds(0), {}));
  }

  log.Info.Printf(
      "starting CVE exporter, listening for reports at {}, a delay of up to {} minutes will be "
      "applied before uploading a file\n",
      pathToWatch_, minutes);
  return Status::Ok();
}

Status CVEExporter::postReport(const std::string& cveReportFile, std::chrono::seconds delay,
                               std::stop_token stop) {
  return post(cveReportFile, delay, std::move(stop)).status;
}

CVEExporter::Outcome CVEExporter::post(const std::string& file, std::chrono::seconds delay,
                                       std::stop_token stop) {
  auto& log = logging::Kodo();
  Outcome out;
  log.Info.Printf("new CVE report detected: {}\n", file);
  log.Info.Printf("staggering publication by {}\n", DelayText(delay));
  if (!clock_.SleepFor(delay, stop)) {
    out.stopped = true;
    out.status = MakeError("stopped before the upload");
    return out;
  }
  // Read whole by design; the bytes move on into the request without another copy.
  Result<std::string> report = ReadFile(file);
  if (!report.ok()) {
    out.status = report.error();
    return out;
  }
  if (Status sent = ctl_.SubmitCveReport(std::move(report).value()); !sent.ok()) {
    out.status = sent;
    return out;
  }
  log.Info.Printf("CVE report {} posted successfully\n", file);
  // A failure to delete is not an upload failure: the report is not sent again.
  out.deleted = ::unlink(file.c_str()) == 0 || errno == ENOENT;
  return out;
}

void CVEExporter::settle(const std::string& file, const Outcome& outcome) {
  if (outcome.stopped) return;
  if (!outcome.status.ok()) {
    logging::Kestor().Error.Printf("cannot submit CVE report: {}\n", outcome.status.message());
    // Still there at a later poll (not vanished, not fixed by then): it goes up again.
    w_.Forget(file);
    return;
  }
  // A report written later under the same name is a new one.
  if (outcome.deleted) w_.Forget(file);
}

bool CVEExporter::uploadNext(std::stop_token stop) {
  std::string file;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return false;
    file = std::move(pending_.front());
    pending_.pop_front();
  }
  settle(file, post(file, drawDelay_(minutes_), std::move(stop)));
  return true;
}

void CVEExporter::poll() {
  Result<std::vector<std::string>> found = w_.Poll();
  if (!found.ok()) {
    // The folder may come back (a remounted volume, a re-created folder): polling goes on,
    // and the failure is printed once, not every period.
    if (found.message() != lastPollError_) {
      logging::Kestor().Warning.Print(found.message());
      lastPollError_ = found.message();
    }
    return;
  }
  lastPollError_.clear();
  if (found->empty()) return;
  {
    std::lock_guard lock(mu_);
    for (std::string& file : *found) pending_.push_back(std::move(file));
  }
  wake_.notify_one();
}

void CVEExporter::uploadLoop(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (!wake_.wait(lock, stop, [this] { return !pending_.empty(); })) return;
    }
    uploadNext(stop);
  }
}

void CVEExporter::pollLoop(std::stop_token stop) {
  while (clock_.SleepFor(pollPeriod_, stop)) poll();
}

}  // namespace rovuduv::cve
