// The event body reader and encoder: a body the reader takes is encoded the same whole, by
// its announced size, piece by piece in reads of any size, and drained; the encoding reads
// back as a list of as many events whose encoding is the same bytes (the encoding is its
// own fixed point); no more than the event limit is taken.

#include <string>

#include "eventtypes/event.hpp"
#include "fuzz_check.hpp"
#include "json/tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using rovuduv::eventtypes::DecodeEvents;
  using rovuduv::eventtypes::Encoder;
  if (size == 0) return 0;
  // The first byte chooses the size of the encoder's reads.
  const size_t chunk = data[0] % 64 + 1;
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto events = DecodeEvents(body);
  if (!events.ok()) {
    FUZZ_CHECK(!events.message().empty());
    return 0;
  }
  FUZZ_CHECK(events->list().size() <= rovuduv::eventtypes::kMaxEvents);
  FUZZ_CHECK(events->body() == body);
  auto bytes = events->Bytes();
  FUZZ_CHECK(bytes.ok());
  FUZZ_CHECK(!bytes->empty() && bytes->back() == '\n');
  FUZZ_CHECK_EQ(events->EncodedSize(), bytes->size());

  std::string pieces;
  {
    Encoder encoder(*events);
    char buf[64];
    for (;;) {
      const size_t n = encoder.Read(buf, chunk);
      FUZZ_CHECK(n <= chunk);
      if (n == 0) break;
      pieces.append(buf, n);
      FUZZ_CHECK(pieces.size() <= bytes->size());
    }
  }
  FUZZ_CHECK_EQ(pieces, *bytes);
  {
    Encoder encoder(*events);
    std::string all;
    encoder.ReadAll(all);
    FUZZ_CHECK_EQ(all, *bytes);
  }
  {
    Encoder encoder(*events);
    char buf[64];
    const size_t taken = encoder.Read(buf, chunk);
    FUZZ_CHECK_EQ(taken + encoder.Drain(), bytes->size());
  }

  // The encoding is JSON (the tree parser reads it) and its own fixed point.
  FUZZ_CHECK(thalonlite::json::Parse(*bytes).ok());
  auto again = DecodeEvents(*bytes);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK_EQ(again->list().size(), events->list().size());
  FUZZ_CHECK_EQ(again->null(), events->null());
  auto twice = again->Bytes();
  FUZZ_CHECK(twice.ok());
  FUZZ_CHECK_EQ(*twice, *bytes);
  return 0;
}
