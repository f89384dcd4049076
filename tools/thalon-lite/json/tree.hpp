#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace thalonlite::json {

using rovuduv::Error;
using rovuduv::Result;
using rovuduv::Status;

// The JSON tree that thalon-lite reads requests into (and tests use as an independent
// reader). It keeps member order, so that among members whose names differ only in
// letter case the last one wins, as in every record reader of the system.
using Value = nlohmann::ordered_json;

// Parses one JSON document. The error text describes the fault.
Result<Value> Parse(std::string_view text);

// The last member of `object` whose name equals `name` regardless of ASCII letter case, or
// nullptr. A member whose value is null counts as absent.
const Value* Member(const Value& object, std::string_view name);

// Typed reads of an optional member: an absent or null member leaves `out` unchanged and
// succeeds; a value of the wrong kind fails with a text naming the member. Integers must be
// JSON integers that fit (7.0, 1e2 and "7" are refused).
Status ReadString(const Value& object, std::string_view name, std::string& out);
Status ReadBool(const Value& object, std::string_view name, bool& out);
Status ReadInt64(const Value& object, std::string_view name, int64_t& out);

}  // namespace thalonlite::json
