#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "json/writer.hpp"

namespace rovuduv::jobs {

struct StoredLog;

// The outcome of one job, stored as job_N.result and carried back by a ping.
struct JobResult {
  int64_t JobId = 0;
  bool Success = false;
  std::string Log;
  std::string Err;
  json::ZonedTime Time;  // when the result was made, in the host's local zone
  // Set for a result read from its file for a ping: the log stays in that file (Log is then
  // empty) and is streamed from it when the result is sent (see stored_result.hpp).
  std::shared_ptr<const StoredLog> LogFile;
};

// {"JobId":..,"Success":..,"Log":..,"Err":..,"Time":..} with the given escaping.
void WriteJson(json::Writer& w, const JobResult& result);
std::string ToJson(const JobResult& result, json::Escape escape = json::Escape::Html);
Result<JobResult> ParseJobResult(std::string_view text);

}  // namespace rovuduv::jobs
