/*
 * Turns pings, ping replies and CVE uploads into JSON text or back. An outgoing body comes whole
 * from Bytes(), or, when a job result's log lies in a file, in pieces from a reader that sends a
 * prepared head, the encoded log and a prepared tail. A reply is parsed by nested readers: the
 * outer one passes the envelope to an inner one, which passes the command to the jobs reader, each
 * bound to its target field as its key is met.
 */
#include "control/records.hpp"

#include <fmt/format.h>

#include <cstring>

#include "base/encoding.hpp"
#include "jobs/cmd_info_reader.hpp"
#include "jobs/stored_result.hpp"
#include "json/record.hpp"

namespace rovuduv::control {
namespace {

class EnvelopeReader : public json::RecordReader<PingResponseEnvelope> {
 public:
  EnvelopeReader() : RecordReader("PingResponseEnvelope", false) {}
  json::ValueReader* Member(std::string_view key) override {
    if (json::EqualFold(key, "value")) {
      // Bound here and not in the constructor, because the target record is known only after this
      // reader has itself been bound.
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

namespace {

// {"result":{...}}\n with the result's log read from its file piece by piece.
class StoredPingBody : public BodyReader {
 public:
  explicit StoredPingBody(const jobs::JobResult& result) : result_(result), log_(*result_.LogFile) {
    json::Writer head(json::Escape::None);
    head.BeginObject();
    head.Key("result");
    head.BeginObject();
    head.Key("JobId").Int(result.JobId);
    head.Key("Success").Bool(result.Success);
    head.Key("Log");
    // The head is taken unfinished, right after the Log key. The opening quote is added by hand
    // because the value follows from the file, and tail_ starts with the closing quote.
    pending_ = head.Take();
    pending_.push_back('"');
    tail_ = "\",\"Err\":";
    json::AppendString(tail_, result.Err, json::Escape::None);
    tail_ += ",\"Time\":";
    json::AppendString(tail_, json::FormatTime(result.Time), json::Escape::None);
    tail_ += "}}\n";
    size_ = pending_.size() + result.LogFile->plainSize + tail_.size();
  }

  uint64_t size() const override { return size_; }

  ::rovuduv::Result<size_t> Read(char* buf, size_t n) override {
    // Refills only once the last piece is handed out. It loops because a piece may add nothing to
    // pending_, and returning 0 then would look like the end of the body.
    while (pos_ == pending_.size() && !ended_) {
      pending_.clear();
      pos_ = 0;
      if (logDone_) {
        // ended_ stops the loop from here on, so after the tail is drained each further read
        // returns 0.
        pending_ = std::move(tail_);
        ended_ = true;
        break;
      }
      std::string decoded;
      auto more = log_.Next(decoded);
      if (!more.ok()) return more.error();
      if (*more) {
        encoder_.Append(pending_, decoded);
      } else {
        encoder_.Finish(pending_);
        logDone_ = true;
      }
    }
    const size_t k = std::min(n, pending_.size() - pos_);
    std::memcpy(buf, pending_.data() + pos_, k);
    pos_ += k;
    sent_ += k;
    if (sent_ > size_) return MakeError("the stored result changed while it was sent");
    return k;
  }

 private:
  // Must stay declared before log_, which is initialised from this copy: members are initialised
  // in declaration order.
  jobs::JobResult result_;  // holds the log's file open
  jobs::StoredLogReader log_;
  json::StringEncoder encoder_{json::Escape::None};
  std::string pending_;
  size_t pos_ = 0;
  std::string tail_;
  bool logDone_ = false;
  bool ended_ = false;
  uint64_t size_ = 0;
  uint64_t sent_ = 0;
};

}  // namespace

::rovuduv::Result<std::unique_ptr<BodyReader>> PingRequest::Reader() const {
  if (!Result || !Result->LogFile) return Serializable::Reader();
  return std::unique_ptr<BodyReader>(new StoredPingBody(*Result));
}

::rovuduv::Result<std::string> PingRequest::Bytes() const {
  json::Writer w(json::Escape::None);
  w.BeginObject();
  if (Result && Result->LogFile) {
    // Works on a copy, since this method is const and the request must keep its log file for a
    // later Reader().
    jobs::JobResult loaded = *Result;
    auto log = jobs::LoadStoredLog(*Result->LogFile);
    if (!log.ok()) return log.error();
    loaded.Log = std::move(*log);
    loaded.LogFile.reset();
    w.Key("result");
    jobs::WriteJson(w, loaded);
  } else if (Result) {
    w.Key("result");
    jobs::WriteJson(w, *Result);
  }
  // Without a result the body is just "{}" and the newline.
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
  // The record is filled while the text is read; on a failure midway the half-filled record is
  // dropped and only the error goes back.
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
  // Base64 takes four characters per started group of three bytes: a 5-byte report gives (5 + 2) /
  // 3 = 2 groups, so 8 characters, and an empty one gives none.
  out.reserve(head.size() + 4 * ((Report.size() + 2) / 3) + kTail.size());
  out += head;
  AppendBase64(out, Report);
  out += kTail;
  return out;
}

}  // namespace rovuduv::control
