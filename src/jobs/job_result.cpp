#include "jobs/job_result.hpp"

#include <chrono>

#include <fmt/format.h>

#include "jobs/decode_error.hpp"
#include "json/record.hpp"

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

namespace {

// "Time" as text, parsed once the document has been read; null or absent leaves the zero
// time.
class TimeField : public json::StringField {
 public:
  explicit TimeField(std::string& out) : StringField("Time", out) {}
  Status Null() override {
    present = false;
    return StringField::Null();
  }
  Status String(std::string& value) override {
    present = true;
    return StringField::String(value);
  }
  bool present = false;
};

class JobResultReader : public json::RecordReader<JobResult> {
 public:
  JobResultReader() : RecordReader("JobResult") {}
  // The stored form holds one result object; null is not one.
  Status Null() override { return Wrong(json::Kind::Null); }
  json::ValueReader* Member(std::string_view key) override {
    JobResult& r = target();
    if (json::EqualFold(key, "JobId")) return Whole("JobId", r.JobId);
    if (json::EqualFold(key, "Success")) return Flag("Success", r.Success);
    if (json::EqualFold(key, "Err")) return Text("Err", r.Err);
    // The log may be many megabytes: the decoded string is moved in, never copied.
    if (json::EqualFold(key, "Log")) return Text("Log", r.Log);
    if (json::EqualFold(key, "Time")) return &time;
    return nullptr;
  }
  std::string timeText;
  TimeField time{timeText};
};

}  // namespace

Result<JobResult> ParseJobResult(std::string_view text) {
  JobResult result;
  JobResultReader reader;
  reader.Bind(&result);
  if (Status st = json::ParseInto(text, reader); !st.ok()) {
    return MakeError(WithoutInputQuote(st.message()));
  }
  result.Time = json::ZeroTime();
  if (reader.time.present) {
    auto t = json::ParseRfc3339(reader.timeText);
    if (!t.ok()) return t.error();
    result.Time = *t;
  }
  return result;
}

}  // namespace rovuduv::jobs
