#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "control/client.hpp"
#include "jobs/cmd_info.hpp"
#include "jobs/job_result.hpp"
#include "json/sax.hpp"
#include "json/writer.hpp"

namespace rovuduv::control {

// The body of a ping that returns a job result: {"result":{...}}. A ping without a result
// sends no body at all, so a PingRequest always holds one.
struct PingRequest : Serializable {
  std::optional<jobs::JobResult> Result;

  ::rovuduv::Result<std::string> Bytes() const override;
  // A result whose log stays in its file (JobResult::LogFile) is streamed from it: the same
  // bytes as Bytes(), in memory bounded by a read buffer.
  ::rovuduv::Result<std::unique_ptr<BodyReader>> Reader() const override;
};

// The signed part of a ping reply.
struct PingResponseEnvelope {
  jobs::CmdInfo Command;  // "value"; a JobId of zero or less means no job
  int64_t Interval = 0;   // "interval", nanoseconds; zero or less means no change
};

// Thalon's reply to a ping.
struct PingResponse {
  std::string Signature;          // "signature": Base64 of a raw detached OpenPGP signature
  PingResponseEnvelope Envelope;  // "envelope"
};

// {"value":<command>,"interval":N}, compact. With Escape::Html this is the first step of the
// canonical text whose digest Thalon signs.
void WriteJson(json::Writer& w, const PingResponseEnvelope& envelope);
std::string ToJson(const PingResponseEnvelope& envelope, json::Escape escape = json::Escape::Html);
// {"signature":..,"envelope":{..}}, compact (the debug dump of a reply).
void WriteJson(json::Writer& w, const PingResponse& response);
std::string ToJson(const PingResponse& response, json::Escape escape = json::Escape::Html);

// Tolerant reading: names in any letter case, unknown members ignored, a missing member
// leaves its field empty; a value of the wrong kind (an interval with a fraction or in
// quotes, a job id that is not an integer) makes the whole reply unreadable. The reply is
// read straight into the record with bounded cost: nesting of at most json::kMaxDepth
// levels anywhere, at most json::kMaxListEntries entries per input list.
Result<PingResponse> ParsePingResponse(std::string_view text);

// The upload record of one CVE report: {"host_uuid":..,"report":<Base64 of the bytes>}.
struct CveRequest : Serializable {
  std::string HostUUID;
  std::string Report;  // the report file's bytes as they are

  ::rovuduv::Result<std::string> Bytes() const override;
};

}  // namespace rovuduv::control
