/*
 * Reads JSON text into a tree and picks typed members out of it. Parse turns the library's
 * exceptions into error results; the Read functions all look their member up through Member, so
 * they share its rules on letter case and null. None of them writes to `out` unless the value has
 * the right kind.
 */
#include "json/tree.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/sax.hpp"
#include "json/tokenizer.hpp"

namespace thalonlite::json {

using rovuduv::MakeError;
using rovuduv::json::EqualFold;
using rovuduv::json::Token;
using rovuduv::json::Tokenizer;

namespace {

std::string KindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_float:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "number";
    case Value::value_t::object:
      return "object";
    case Value::value_t::array:
      return "array";
    default:
      return "null";
  }
}

// The text names the kind that was found, the member and the wanted type, but not the value
// itself.
Error WrongKind(const Value& v, std::string_view name, std::string_view want) {
  return MakeError(
      fmt::format("cannot unmarshal {} into field \"{}\" of type {}", KindName(v), name, want));
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  bool blank = true;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      blank = false;
      break;
    }
  }
  if (blank) return MakeError("unexpected end of JSON input");
  // The tree parser ends its input at a NUL byte, as in a C string, and would take whatever
  // follows. JSON text holds none (inside strings it must be escaped), so such a text is
  // refused, with the tokenizer's text for its first fault.
  if (text.find('\0') != std::string_view::npos) {
    Tokenizer tokens(text, text.size() + 1);
    // Only the message of the first fault is wanted from this run, so the token values are not
    // kept.
    tokens.set_keep_values(false);
    while (tokens.Next() != Token::End) {
    }
    return MakeError(tokens.message());
  }
  try {
    return Value::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return MakeError(e.what());
  }
}

const Value* Member(const Value& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Value* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    // The loop goes on after a match so that the last one wins: {"a":1,"A":2} gives 2.
    if (EqualFold(it.key(), name)) found = &it.value();
  }
  // Null is checked after the loop, so a last member that is null hides earlier ones:
  // {"a":1,"A":null} counts as absent.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

Status ReadString(const Value& object, std::string_view name, std::string& out) {
  const Value* v = Member(object, name);
  if (v == nullptr) return Status::Ok();
  if (!v->is_string()) return WrongKind(*v, name, "string");
  out = v->get<std::string>();
  return Status::Ok();
}

Status ReadBool(const Value& object, std::string_view name, bool& out) {
  const Value* v = Member(object, name);
  if (v == nullptr) return Status::Ok();
  if (!v->is_boolean()) return WrongKind(*v, name, "bool");
  out = v->get<bool>();
  return Status::Ok();
}

Status ReadInt64(const Value& object, std::string_view name, int64_t& out) {
  const Value* v = Member(object, name);
  if (v == nullptr) return Status::Ok();
  // The library counts unsigned values as integers too, and its parser stores numbers without a
  // minus sign as unsigned. So -5 is read here and 7 in the branch below.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return Status::Ok();
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    // 9223372036854775807 still fits; one more is refused, where a plain cast would turn it
    // negative.
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(u);
      return Status::Ok();
    }
  }
  return WrongKind(*v, name, "int64");
}

}  // namespace thalonlite::json
