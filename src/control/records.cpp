#include "control/records.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "jobs/cmd_info_reader.hpp"
#include "json/record.hpp"

namespace rovuduv::control {
namespace {

class EnvelopeReader : public json::RecordReader<PingResponseEnvelope> {
 public:
  EnvelopeReader() : RecordReader("PingResponseEnvelope", false) {}
  json::ValueReader* Member(std::string_view key) override {
    if (json::EqualFold(key, "value")) {
      command_.Bind(&target().Command);
      return &command_;
    }
    if (json::EqualFold(key, "interval")) return Whole("interval", target().Interval);
    return nullptr;
  }

 private:
  jobs::CmdInfoReader command_;
};

class ResponseReader : public json::RecordReader<PingResponse> {
 public:
  ResponseReader() : RecordReader("PingResponse", false) {}
  json::ValueReader* Member(std::string_view key) override {
    if (json::EqualFold(key, "signature")) return Text("signature", target().Signature);
    if (json::EqualFold(key, "envelope")) {
      envelope_.Bind(&target().Envelope);
      return &envelope_;
    }
    return nullptr;
  }

 private:
  EnvelopeReader envelope_;
};

}  // namespace

::rovuduv::Result<std::string> PingRequest::Bytes() const {
  json::Writer w(json::Escape::None);
  w.BeginObject();
  if (Result) {
    w.Key("result");
    jobs::WriteJson(w, *Result);
  }
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

void WriteJson(json::Writer& w, const PingResponseEnvelope& envelope) {
  w.BeginObject();
  w.Key("value");
  jobs::WriteJson(w, envelope.Command);
  w.Key("interval").Int(envelope.Interval);
  w.EndObject();
}

std::string ToJson(const PingResponseEnvelope& envelope, json::Escape escape) {
  json::Writer w(escape);
  WriteJson(w, envelope);
  return w.Take();
}

void WriteJson(json::Writer& w, const PingResponse& response) {
  w.BeginObject();
  w.Key("signature").String(response.Signature);
  w.Key("envelope");
  WriteJson(w, response.Envelope);
  w.EndObject();
}

std::string ToJson(const PingResponse& response, json::Escape escape) {
  json::Writer w(escape);
  WriteJson(w, response);
  return w.Take();
}

Result<PingResponse> ParsePingResponse(std::string_view text) {
  PingResponse out;
  ResponseReader reader;
  reader.Bind(&out);
  if (Status st = json::ParseInto(text, reader); !st.ok()) return st.error();
  return out;
}

::rovuduv::Result<std::string> CveRequest::Bytes() const {
  // Reports can be large: the body is built in one buffer of its final size, the Base64 text
  // written straight into it (it needs no escaping).
  std::string head = "{\"host_uuid\":";
  json::AppendString(head, HostUUID, json::Escape::None);
  head += ",\"report\":\"";
  constexpr std::string_view kTail = "\"}\n";
  std::string out;
  out.reserve(head.size() + 4 * ((Report.size() + 2) / 3) + kTail.size());
  out += head;
  AppendBase64(out, Report);
  out += kTail;
  return out;
}

}  // namespace rovuduv::control
