/*
 * Stamps each trace line with local time and appends it to a rotating file, and builds the tracer
 * that feeds that file. The folder has to exist before the rotator opens its file there, so it is
 * made first; with tracing off, none of this is touched.
 */
#include "diag/trace_log.hpp"

#include <sys/stat.h>

#include <ctime>

#include <fmt/format.h>

#include "logging/logger.hpp"
#include "logging/sink.hpp"
#include "settings/paths.hpp"

namespace rovuduv::diag {

void RotatingFileLogger::Output(std::string_view line) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(clock_.Now());
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::string text = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  text += line;
  // The stamp is taken before the lock, so two threads may write their lines in the other order
  // than their times.
  std::lock_guard lock(mu_);
  static_cast<void>(file_->Write(text));
}

trace::Pair NewTracer(bool enabled) {
  trace::Options options;
  options.DisableTracing = !enabled;
  if (enabled) {
    const std::string folder = settings::JoinPath(settings::DataPath(), "trace");
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) {
      logging::CheckErr(logging::Kestor(), settings::MakeDirs(folder), "");
    }
    auto file = newLogFileRotator(settings::JoinPath(folder, "kestor.log"));
    if (!file.ok()) {
      logging::Plain().Print(logging::Priority::Error, file.message());
      logging::ExitProcess(1);
    }
    options.CustomLogger = std::make_shared<RotatingFileLogger>(std::move(file).value());
  }
  return trace::newTrace(std::move(options));
}

}  // namespace rovuduv::diag
