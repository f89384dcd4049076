#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::eventtypes {

// The free-form details of one event: named values of any JSON kind. Each value is kept as
// compact JSON text exactly as it reads back: strings re-escaped, numbers with the digits the
// sender posted (so integers above 2^53 arrive unchanged), nested members in posted order.
class EventInfo {
 public:
  // Adds a member; a later member of the same name replaces the earlier one.
  void Set(std::string name, std::string encoded_value);
  // The members in ascending byte order of their names, one per name.
  const std::vector<std::pair<std::string, std::string>>& Members() const;
  size_t size() const { return Members().size(); }

  bool operator==(const EventInfo& other) const { return Members() == other.Members(); }

 private:
  mutable std::vector<std::pair<std::string, std::string>> members_;
  mutable bool sorted_ = true;
};

// One local event. The agent gives none of its fields a meaning and passes them on.
struct Event {
  std::string Type;                              // "type"
  std::string Source;                            // "source"
  int64_t Created = 0;                           // "created", the sender's own unit
  std::string Reference;                         // "reference"
  std::optional<EventInfo> Info;                 // "info"; absent is written as null
  std::optional<std::vector<std::string>> File;  // "file"; absent is written as null

  bool operator==(const Event&) const = default;
};

// The list of events of one post. An absent list (the body was null) is written as null.
struct Events {
  std::optional<std::vector<Event>> List;

  // The request body for Thalon: compact JSON without HTML escaping and one newline. Every
  // event has all six members in field order; "info" members sorted by name.
  Result<std::string> Bytes() const;
};

// Deepest nesting of arrays and objects a body may have, the list itself counting as one.
inline constexpr size_t kMaxDepth = 10000;

// Reads a posted body. Member names match regardless of letter case, unknown members are
// dropped, and a member of the wrong kind refuses the whole body. Parsing streams: no tree
// of the input is built, and nesting deeper than kMaxDepth is refused.
Result<Events> DecodeEvents(std::string_view body);

}  // namespace rovuduv::eventtypes
