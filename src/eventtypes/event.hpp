#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::eventtypes {

// Most events one post may carry; a longer list is refused whole.
inline constexpr size_t kMaxEvents = 10000;
// Deepest nesting of arrays and objects a body may have, the list itself counting as one.
inline constexpr size_t kMaxDepth = 10000;
// Largest body DecodeEvents reads: positions in it are held in 32 bits.
inline constexpr size_t kMaxDecodedBody = size_t{256} << 20;

// One event of a posted list. The agent gives none of its fields a meaning: each is kept as
// the position of its value in the posted body and written out again from there, so that a
// list costs a few bytes per event and per member of "info" beside the body itself.
struct Event {
  static constexpr uint32_t kAbsent = UINT32_MAX;

  uint32_t Type = kAbsent;       // "type": where its string begins; absent is ""
  uint32_t Source = kAbsent;     // "source"
  int64_t Created = 0;           // "created", the sender's own unit
  uint32_t Reference = kAbsent;  // "reference"
  // "info": its members (keys sorted, one per name) are Events::infoKey(InfoBegin) and the
  // InfoCount - 1 after it; absent is written as null.
  bool HasInfo = false;
  uint32_t InfoBegin = 0;
  uint32_t InfoCount = 0;
  uint32_t File = kAbsent;  // "file": where its array begins; absent is written as null
};

// An object inside "info" with two members or more, whose members are written in another
// order than posted (sorted by name, the last of a name kept).
struct SortedObject {
  uint32_t start;  // its "{"
  uint32_t end;    // just past its "}"
  uint32_t begin;  // its member keys are Events::infoKey(begin) and the count - 1 after it
  uint32_t count;
};

class Encoder;

// The list of events of one post, read from its body, which it owns. Its encoding for
// Thalon is written from the body on demand, in full (Bytes) or piece by piece (Encoder), so
// that a list never costs a second copy of itself.
class Events {
 public:
  // The body as it was posted.
  const std::string& body() const { return body_; }
  // True when the body was null: no list at all.
  bool null() const { return null_; }
  const std::vector<Event>& list() const { return events_; }

  // The request body for Thalon: compact JSON without HTML escaping and one newline. Every
  // event has all six members in field order, strings re-escaped, "info" members (at every
  // depth) sorted by name with the last of a name kept, and numbers inside "info" written as
  // 64-bit floating values are written, except integers that such a value cannot hold
  // exactly, which keep their digits. Never fails.
  Result<std::string> Bytes() const;
  // The length of Bytes(), found by encoding without keeping the text.
  size_t EncodedSize() const;

  // The key of a sorted member: the position of its string in the body.
  uint32_t infoKey(size_t i) const { return keys_[i]; }
  // The object inside "info" that begins at `start` and is written sorted, or null when it
  // is written as posted (one member at most).
  const SortedObject* sortedAt(uint32_t start) const;

 private:
  friend Result<Events> DecodeEvents(std::string body);
  friend class Decoder;

  std::string body_;
  bool null_ = false;
  std::vector<Event> events_;
  // Deques: they grow without copying themselves, which would hold them twice for a moment.
  std::deque<uint32_t> keys_;
  std::deque<SortedObject> objects_;  // by start
};

// Writes the encoding of a list piece by piece. The Events it reads must outlive it.
class Encoder {
 public:
  explicit Encoder(const Events& events);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // Copies up to `n` further bytes into `buf`; 0 once everything was written. Holds at most
  // one piece of about 64 KiB of input ahead of what was taken.
  size_t Read(char* buf, size_t n);
  // Appends all that is left to `out`.
  void ReadAll(std::string& out);
  // How many bytes are left, found by writing them without keeping them.
  size_t Drain();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Reads a posted body as a list of events, as the event port's senders expect: member names
// match "type", "source", "created", "reference", "info" and "file" under Unicode simple case
// folding and other members are dropped; a member of the wrong kind refuses the whole body;
// bytes that are not UTF-8 and unpaired surrogate escapes in strings read as U+FFFD; a byte
// order mark is a syntax error. Errors, in this order of precedence: the tokenizer's syntax
// text ("[json.exception.parse_error.101] ..."), "unexpected end of JSON input" for a blank
// body, "exceeded max depth", "more than 10000 events", or the first value of a wrong kind
// ("cannot unmarshal <kind> into field "<name>" of type <type>").
Result<Events> DecodeEvents(std::string body);

}  // namespace rovuduv::eventtypes
