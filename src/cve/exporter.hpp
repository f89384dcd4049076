#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/file_system.hpp"
#include "base/result.hpp"
#include "control/thalon.hpp"
#include "cve/folder_watcher.hpp"
#include "cve/report_folder.hpp"
#include "cve/report_ledger.hpp"

namespace rovuduv::cve {

// What the exporter takes from the outside world, so that tests need not wait out real
// polls and delays.
struct ExporterEnv {
  Clock* clock = nullptr;  // sleeps of the delays and between polls; null: the real clock
  std::chrono::nanoseconds pollPeriod = std::chrono::seconds(15);
  // Draws the delay of one new report; empty: RandomDelay.
  std::function<std::chrono::seconds(int64_t minutes)> drawDelay;
  FileSystem* fs = nullptr;  // the calls on the report folder; null: the real file system
};

// Uploads the reports that another program writes into the CVE folder, wrapped with the
// host's UUID, and deletes each once Thalon has accepted it. Reports present at start go up
// at once, on the thread that calls Start; later ones are found by polling and go up one at
// a time, each after its own random delay. A report whose upload failed is tried again when
// a later poll finds it still there.
//
// The folder may belong to an unprivileged user (ReportFolder says what is read). A report
// goes up only once it is written whole: its last change at least kSettleAge old, or
// unchanged since the previous poll, and unchanged while it was read. It is deleted only when
// its name still holds that file unchanged; a new file under the name goes up in its turn,
// and a file renamed while it went up is not sent again. A report that cannot be taken (a
// link, a FIFO, another user's file, one larger than kMaxReportSize) is set aside with one
// line: left where it is, untouched, and not looked at again until it changes.
class CVEExporter {
 public:
  CVEExporter(const CVEExporter&) = delete;
  CVEExporter& operator=(const CVEExporter&) = delete;
  // Stops and joins the threads (the agent never does; tests do).
  ~CVEExporter();

  // Creates the folder (0755) when missing, uploads the reports already there in name order
  // and starts the polling and upload threads. `minutes` is the largest delay; from 1 to
  // kMaxDelayMinutes. Errors: "invalid CVE upload delay ...", "cannot create cve folder: %s",
  // the folder's error. A folder that cannot be listed at start ends the process.
  Status Start(int64_t minutes);

  // Start without the threads: the steps up to and including the start-up pass.
  Status startUp(int64_t minutes);
  // One poll of the folder: queues the new reports for upload. The polling thread's step.
  void poll();
  // Takes the oldest queued report, waits its delay and uploads it. False when none was
  // queued. The upload thread's step.
  bool uploadNext(std::stop_token stop = {});

  const std::string& pathToWatch() const { return pathToWatch_; }
  // Reports waiting for their turn.
  size_t queued() const;

 private:
  friend std::unique_ptr<CVEExporter> NewCVEExporter(control::Thalon& ctl,
                                                     std::string_view pathToWatch, ExporterEnv env);
  CVEExporter(control::Thalon& ctl, std::string pathToWatch, ExporterEnv env);

  // A report found by a poll, with what the poll saw of it.
  struct Queued {
    std::string name;
    Look look;
  };
  struct Outcome {
    enum class Kind { kPosted, kFailed, kRefused, kUnsettled, kSentBefore, kStopped };
    Kind kind = Kind::kFailed;
    Status status;                       // kFailed, kRefused: why
    Look look;                           // what the report was when last looked at
    Removal removal = Removal::kFailed;  // kPosted: what became of its file
  };
  // Waits `delay`, then uploads report `name` and removes it. `polled` is what the poll that
  // found it saw (none at start): a report unchanged since then counts as settled. With
  // `announce`, the report and its delay are logged first.
  Outcome postReport(const std::string& name, std::chrono::seconds delay,
                     const std::optional<Look>& polled, std::stop_token stop,
                     bool announce = true);
  // Prints what needs printing and remembers what later polls need to know.
  void settle(const std::string& name, const Outcome& outcome);
  void uploadLoop(std::stop_token stop);
  void pollLoop(std::stop_token stop);

  control::Thalon& ctl_;
  ReportFolder folder_;
  FolderWatcher w_;
  ReportLedger ledger_;
  const std::string pathToWatch_;
  Clock& clock_;
  const std::chrono::nanoseconds pollPeriod_;
  const std::function<std::chrono::seconds(int64_t)> drawDelay_;
  int64_t minutes_ = 0;  // set by startUp, before the threads exist

  std::string lastPollError_;  // the polling thread's: one warning per run of failed polls

  mutable std::mutex mu_;
  std::condition_variable_any wake_;  // a report was queued
  std::deque<Queued> pending_;        // guarded by mu_: found, not yet taken for upload

  // Last, so that they stop before the members they use go away.
  std::jthread uploader_;
  std::jthread poller_;
};

// Makes `pathToWatch` absolute against the working folder and sets up the watcher; touches
// neither the folder nor the network. `ctl` must outlive the exporter.
std::unique_ptr<CVEExporter> NewCVEExporter(control::Thalon& ctl, std::string_view pathToWatch,
                                            ExporterEnv env = {});

}  // namespace rovuduv::cve
