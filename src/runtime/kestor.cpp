#include "runtime/kestor.hpp"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "diag/profiler.hpp"
#include "diag/trace_log.hpp"
#include "identity/identity.hpp"
#include "jobs/command_runner.hpp"
#include "logging/logger.hpp"
#include "logging/sink.hpp"
#include "runtime/banner.hpp"
#include "runtime/version.hpp"
#include "service/service.hpp"
#include "settings/paths.hpp"
#include "trace/trace.hpp"

namespace rovuduv::runtime {
namespace {

constexpr std::string_view kPackageTool = "kodo";

// The longest one turn of a watched loop may take when it neither waits on purpose nor runs a
// job: the main thread makes one call to Thalon per turn (at most 300 s), the worker reads and
// writes its spool.
constexpr std::chrono::minutes kTurnAllowance{10};

}  // namespace

bool commandExists(std::string_view name) {
  ROVUDUV_TRACE();
  auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return false;
  if (name.find('/') != std::string_view::npos) return executable(std::string(name));
  const std::string path = settings::Getenv("PATH");
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    std::string dir = path.substr(i, j - i);
    i = j + 1;
    // Empty and relative entries would find programs in the working folder: skipped.
    if (dir.empty() || dir.front() != '/') continue;
    if (executable(settings::JoinPath(dir, name))) return true;
  }
  return false;
}

Result<std::unique_ptr<Kestor>> NewKestor(KestorOptions options) {
  auto& log = logging::Kestor();
  logging::CurrentSink().Write(logging::Stream::Out, StartBanner() + "\n");

  log.Info.Printf("launching kestor version {}\n", Version());
  // The folders are checked and opened before the tracer writes into one of them: a trace
  // folder that another user could swap must never receive the agent's log. Nothing here is
  // traced.
  settings::checkPaths(options.Tracing);

  // Every traced operation after this point reports to this tracer.
  trace::Install(diag::NewTracer(options.Tracing));

  auto identity = identity::Load();
  if (!identity.ok()) {
    logging::Plain().PrintfAt(logging::Priority::Error, "cannot start kestor: {}",
                              identity.message());
    logging::ExitProcess(1);
  }
  options.Info.HostID = identity->HostUUID;

  if (!commandExists(kPackageTool)) {
    const Error missing{"cannot find tessel CLI, ensure it is installed before running kestor\n"};
    logging::CheckErr(log, &missing, "tessel requirements not met");
  }
  log.Info.Printf("host ID is '{}'\n", options.Info.HostID);

  std::unique_ptr<Kestor> k(new Kestor());
  if (Status s = k->cfg_.Load(); !s.ok()) return s.error();

  k->board_ = std::make_unique<service::Board>();
  jobs::WorkerOptions workerOptions;
  workerOptions.pulse = k->board_->Add("worker", kTurnAllowance);
  k->worker_ = jobs::NewCmdRequestWorker(std::move(workerOptions));
  auto spool = std::make_shared<WorkerJobs>(k->worker_);

  control::ThalonOptions thalonOptions;
  thalonOptions.ThalonURI = identity->ThalonURI;
  thalonOptions.InsecureSkipVerify = options.InsecureSkipVerify;
  thalonOptions.Info = options.Info;
  auto thalon = control::NewThalon(spool, std::move(thalonOptions));
  if (!thalon.ok()) return thalon.error();
  k->ctl_ = std::move(thalon).value();

  k->options_ = std::move(options);
  // The key is read once here, not at every ping.
  k->verifier_ = std::make_unique<CommandVerifier>(identity->VerifyKey);
  k->calls_ = std::make_unique<ThalonCalls>(*k->ctl_);
  k->queue_ = std::make_unique<WorkerJobs>(k->worker_);
  k->loop_ = std::make_unique<PingLoop>(*k->calls_, *k->queue_, *k->verifier_);
  k->loop_->watch(k->board_->Add("ping loop", kTurnAllowance));

  // A profile covers the rest of the construction and is written when this function returns.
  std::unique_ptr<diag::Profile> profile;
  const KestorOptions& o = k->options_;
  if (o.CPU && o.MEM)
    logging::RaiseErr(logging::Kodo(), "cannot profile cpu and memory at the same time");
  if (o.CPU || o.MEM) {
    logging::Kodo().Info.Print(o.CPU ? "enabling CPU profiling\n" : "enabling MEMORY profiling\n");
    auto started = diag::StartProfile(o.CPU ? diag::ProfileKind::Cpu : diag::ProfileKind::Memory);
    if (!started.ok()) return MakeError(fmt::format("profile: {}", started.message()));
    profile = std::move(started).value();
  }

  if (!o.CVEPath.empty()) k->cveExporter_ = cve::NewCVEExporter(*k->ctl_, o.CVEPath);
  // The event processor is created here, sharing k->ctl_.
  k->events_ = std::make_unique<events::EventProcessor>(*k->ctl_);

  return k;
}

void Kestor::Start(std::stop_token stop) {
  ROVUDUV_TRACE();
  // Under a service manager: ready, and its watchdog fed for as long as the loops report.
  service::Ready();
  if (auto timeout = service::WatchdogTimeout()) {
    watchdog_ = std::make_unique<service::Watchdog>(*board_, *timeout / 2);
    watchdog_->Start();
  }

  // The reports already in the CVE folder go up on this thread before anything else starts.
  if (cveExporter_) {
    if (Status s = cveExporter_->Start(options_.CVEUploadDelay); !s.ok()) {
      logging::Kestor().Error.Printf("cannot start CVE exporter: {}\n", s.message());
      logging::ExitProcess(1);
    }
  }
  // The event processor's listener and forwarding threads start here.
  events_->Start();

  if (!loop_->updateDeviceInfo(stop)) return;
  worker_->Start();
  // What the start sequence allocated and freed (host facts, the device information report)
  // goes back to the system with the ping loop's first trim, right after the first ping: not
  // before it, where the trim would only delay the ping.
  loop_->ping(stop);
}

}  // namespace rovuduv::runtime
