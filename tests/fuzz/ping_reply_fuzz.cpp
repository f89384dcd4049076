// Thalon's ping reply as the agent reads it: whatever the reader takes, written again reads
// back to the same bytes (compact form and the envelope alone, with and without HTML
// escaping); the record holds no more text than the input.

#include "control/records.hpp"
#include "fuzz_check.hpp"
#include "json/record.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rovuduv::json::Escape;
  const std::string_view in = rovuduv::fuzz::Input(data, size);
  auto reply = rovuduv::control::ParsePingResponse(in);
  if (!reply.ok()) {
    FUZZ_CHECK(!reply.message().empty());
    return 0;
  }
  FUZZ_CHECK(reply->Signature.size() <= size);
  if (reply->Envelope.Command.Input) {
    FUZZ_CHECK(reply->Envelope.Command.Input->Var.size() <= rovuduv::json::kMaxListEntries);
  }
  for (const Escape escape : {Escape::Html, Escape::None}) {
    const std::string text = rovuduv::control::ToJson(*reply, escape);
    auto back = rovuduv::control::ParsePingResponse(text);
    FUZZ_CHECK(back.ok());
    FUZZ_CHECK_EQ(rovuduv::control::ToJson(*back, escape), text);
    FUZZ_CHECK_EQ(back->Signature, reply->Signature);
    FUZZ_CHECK_EQ(rovuduv::control::ToJson(back->Envelope, escape),
                  rovuduv::control::ToJson(reply->Envelope, escape));
    FUZZ_CHECK_EQ(back->Envelope.Interval, reply->Envelope.Interval);
    FUZZ_CHECK_EQ(back->Envelope.Command.JobId, reply->Envelope.Command.JobId);
  }
  return 0;
}
