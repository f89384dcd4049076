#include "jobs/job_result.hpp"

#include <chrono>

#include <fmt/format.h>

#include "jobs/decode_error.hpp"
#include "json/reader.hpp"

namespace rovuduv::jobs {

void WriteJson(json::Writer& w, const JobResult& result) {
  w.BeginObject();
  w.Key("JobId").Int(result.JobId);
  w.Key("Success").Bool(result.Success);
  w.Key("Log").String(result.Log);
  w.Key("Err").String(result.Err);
  w.Key("Time").Time(result.Time);
  w.EndObject();
}

std::string ToJson(const JobResult& result, json::Escape escape) {
  json::Writer w(escape);
  WriteJson(w, result);
  return w.Take();
}

Result<JobResult> ParseJobResult(std::string_view text) {
  auto value = json::Parse(text);
  if (!value.ok()) return MakeError(WithoutInputQuote(value.message()));
  const json::Value& v = *value;
  if (!v.is_object()) {
    return MakeError(
        fmt::format("cannot unmarshal {} into value of type JobResult", v.type_name()));
  }
  JobResult result;
  result.Time = json::ZeroTime();
  Status st = json::ReadInt64(v, "JobId", result.JobId);
  if (st.ok()) st = json::ReadBool(v, "Success", result.Success);
  if (st.ok()) st = json::ReadString(v, "Err", result.Err);
  if (!st.ok()) return st.error();
  // The log may be many megabytes: it is moved out of the parsed value, which this function
  // owns, instead of copied.
  if (const json::Value* log = json::Member(v, "Log"); log != nullptr) {
    if (!log->is_string()) {
      std::string ignored;
      return json::ReadString(v, "Log", ignored).error();
    }
    result.Log = std::move(const_cast<json::Value*>(log)->get_ref<std::string&>());
  }
  std::string time;
  st = json::ReadString(v, "Time", time);
  if (!st.ok()) return st.error();
  if (json::Member(v, "Time") != nullptr) {
    auto t = json::ParseRfc3339(time);
    if (!t.ok()) return t.error();
    result.Time = *t;
  }
  return result;
}

}  // namespace rovuduv::jobs
