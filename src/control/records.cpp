#include "control/records.hpp"

#include <fmt/format.h>

#include "base/encoding.hpp"

namespace rovuduv::control {
namespace {

Error NotAnObject(const json::Value& v, std::string_view type) {
  std::string_view kind = v.is_array()     ? "array"
                          : v.is_string()  ? "string"
                          : v.is_boolean() ? "bool"
                                           : "number";
  return MakeError(fmt::format("cannot unmarshal {} into value of type {}", kind, type));
}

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

Result<PingResponseEnvelope> ReadPingResponseEnvelope(const json::Value& value) {
  PingResponseEnvelope out;
  if (value.is_null()) return out;
  if (!value.is_object()) return NotAnObject(value, "PingResponseEnvelope");
  if (const json::Value* cmd = json::Member(value, "value")) {
    Result<jobs::CmdInfo> read = jobs::ReadCmdInfo(*cmd);
    if (!read.ok()) return read.error();
    out.Command = std::move(read.value());
  }
  if (Status st = json::ReadInt64(value, "interval", out.Interval); !st.ok()) return st.error();
  return out;
}

Result<PingResponse> ReadPingResponse(const json::Value& value) {
  PingResponse out;
  if (value.is_null()) return out;
  if (!value.is_object()) return NotAnObject(value, "PingResponse");
  if (Status st = json::ReadString(value, "signature", out.Signature); !st.ok()) return st.error();
  if (const json::Value* env = json::Member(value, "envelope")) {
    Result<PingResponseEnvelope> read = ReadPingResponseEnvelope(*env);
    if (!read.ok()) return read.error();
    out.Envelope = std::move(read.value());
  }
  return out;
}

Result<PingResponse> ParsePingResponse(std::string_view text) {
  Result<json::Value> parsed = json::Parse(text);
  if (!parsed.ok()) return parsed.error();
  return ReadPingResponse(*parsed);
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
