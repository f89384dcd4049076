#include "cve/exporter.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "cve/delay_text.hpp"
#include "cve/random_delay.hpp"
#include "logging/logger.hpp"

namespace rovuduv::cve {
namespace {

constexpr mode_t kFolderMode = 0755;

constexpr std::string_view kOpenToAll =
    "the CVE folder {} is writable by every user and has no sticky bit: any local user can "
    "add reports there to be uploaded as this host's, and replace or remove the reports of "
    "others before they are uploaded\n";
constexpr std::string_view kSetAside = "cannot submit CVE report: {}, set aside until it changes\n";
constexpr std::string_view kStillWritten =
    "CVE report {} is still being written, it goes up once it stands still\n";
constexpr std::string_view kSentBefore =
    "CVE report {} was posted already under another name, removed\n";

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
      folder_(pathToWatch, env.fs != nullptr ? *env.fs : RealFileSystem()),
      w_(folder_),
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
  if (folder_.OpenToAll()) log.Warning.Printf(kOpenToAll, pathToWatch_);

  log.Info.Print("inspecting CVE path for existing reports\n");
  Result<std::vector<Listed>> reports = folder_.List();
  if (!reports.ok()) logging::CheckErr(log, &reports.error(), "cannot read CVE path");
  // A report changed in the last moments before the start may still be being written: it is
  // looked at again once the settling time has passed, and goes up at once if it stood still.
  std::vector<std::pair<std::string, Look>> unsettled;
  for (const Listed& report : *reports) {
    Outcome out = postReport(report.name, std::chrono::seconds(0), std::nullopt, {});
    if (out.kind == Outcome::Kind::kUnsettled) {
      unsettled.emplace_back(report.name, out.look);
      continue;
    }
    settle(report.name, out);
  }
  if (!unsettled.empty()) clock_.SleepFor(kSettleAge);
  for (const auto& [name, look] : unsettled) {
    settle(name, postReport(name, std::chrono::seconds(0), look, {}, /*announce=*/false));
  }

  log.Info.Printf(
      "starting CVE exporter, listening for reports at {}, a delay of up to {} minutes will be "
      "applied before uploading a file\n",
      pathToWatch_, minutes);
  return Status::Ok();
}

CVEExporter::Outcome CVEExporter::postReport(const std::string& name, std::chrono::seconds delay,
                                             const std::optional<Look>& polled,
                                             std::stop_token stop, bool announce) {
  auto& log = logging::Kodo();
  const std::string path = folder_.PathOf(name);
  Outcome out;
  if (announce) {
    log.Info.Printf("new CVE report detected: {}\n", path);
    log.Info.Printf("staggering publication by {}\n", DelayText(delay));
  }
  if (!clock_.SleepFor(delay, stop)) {
    out.kind = Outcome::Kind::kStopped;
    return out;
  }
  Opening report = folder_.OpenReport(name);
  out.look = Look::Of(report.st);
  if (!report.fd) {
    out.kind = report.refused ? Outcome::Kind::kRefused : Outcome::Kind::kFailed;
    out.status = report.status;
    return out;
  }
  if (ledger_.TakePosted(out.look)) {
    // Renamed while it went up: it is not sent twice.
    out.kind = Outcome::Kind::kSentBefore;
    out.removal = folder_.RemoveIfUnchanged(name, out.look);
    return out;
  }
  if (!out.look.Settled(clock_.Now()) && !(polled && *polled == out.look)) {
    out.kind = Outcome::Kind::kUnsettled;
    return out;
  }
  Result<std::optional<std::string>> bytes = folder_.ReadReport(report, name);
  if (!bytes.ok()) {
    out.status = bytes.error();
    return out;
  }
  if (!bytes->has_value()) {
    out.kind = Outcome::Kind::kUnsettled;
    return out;
  }
  report.fd.reset();
  // The bytes move on into the request; the body is their Base64 text, built once.
  if (Status sent = ctl_.SubmitCveReport(std::move(**bytes)); !sent.ok()) {
    out.status = sent;
    return out;
  }
  log.Info.Printf("CVE report {} posted successfully\n", path);
  out.kind = Outcome::Kind::kPosted;
  out.removal = folder_.RemoveIfUnchanged(name, out.look);
  return out;
}

void CVEExporter::settle(const std::string& name, const Outcome& outcome) {
  using Kind = Outcome::Kind;
  const std::string path = folder_.PathOf(name);
  switch (outcome.kind) {
    case Kind::kStopped:
      return;
    case Kind::kFailed:
      logging::Kestor().Error.Printf("cannot submit CVE report: {}\n", outcome.status.message());
      // Still there at a later poll (not vanished, not fixed by then): it goes up again.
      w_.Forget(name);
      return;
    case Kind::kRefused:
      logging::Kestor().Error.Printf(kSetAside, outcome.status.message());
      ledger_.SetAside(name, outcome.look);
      return;
    case Kind::kUnsettled:
      logging::Kodo().Info.Printf(kStillWritten, path);
      ledger_.Unsettled(name, outcome.look);
      return;
    case Kind::kSentBefore:
      logging::Kodo().Info.Printf(kSentBefore, path);
      return;
    case Kind::kPosted:
      break;
  }
  switch (outcome.removal) {
    case Removal::kRemoved:
    case Removal::kReplaced:
    case Removal::kChanged:
      // Gone, or holding something that has not gone up: a report found under the name
      // from now on is a new one.
      w_.Forget(name);
      return;
    case Removal::kGone:
      // Renamed by its writer: under its new name it is removed, not sent again.
      ledger_.Posted(outcome.look);
      return;
    case Removal::kFailed:
      // A failure to delete is not an upload failure: the report is not sent again.
      return;
  }
}

bool CVEExporter::uploadNext(std::stop_token stop) {
  Queued next;
  {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return false;
    next = std::move(pending_.front());
    pending_.pop_front();
  }
  settle(next.name, postReport(next.name, drawDelay_(minutes_), next.look, std::move(stop)));
  return true;
}

void CVEExporter::poll() {
  Result<std::vector<Seen>> found = w_.Poll();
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
  const auto now = clock_.Now();
  bool queued = false;
  for (const Seen& seen : *found) {
    switch (ledger_.Consider(seen, now)) {
      case ReportLedger::Action::kSkip:
        break;
      case ReportLedger::Action::kQueue: {
        std::lock_guard lock(mu_);
        pending_.push_back(Queued{seen.name, seen.look});
        queued = true;
        break;
      }
      case ReportLedger::Action::kRemovePosted:
        if (folder_.RemoveIfUnchanged(seen.name, seen.look) == Removal::kRemoved) {
          logging::Kodo().Info.Printf(kSentBefore, folder_.PathOf(seen.name));
        }
        break;
    }
  }
  ledger_.Prune(*found);
  if (queued) wake_.notify_one();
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
