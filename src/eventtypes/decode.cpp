#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "eventtypes/event.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace rovuduv::eventtypes {
namespace {

using Json = nlohmann::json;

enum class Field { None, Type, Source, Created, Reference, Info, File };

Field MatchField(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"type", Field::Type},           {"source", Field::Source}, {"created", Field::Created},
      {"reference", Field::Reference}, {"info", Field::Info},     {"file", Field::File}};
  for (const auto& [name, field] : kFields) {
    if (json::EqualFold(key, name)) return field;
  }
  return Field::None;
}

std::string_view FieldKey(Field f) {
  switch (f) {
    case Field::Type:
      return "type";
    case Field::Source:
      return "source";
    case Field::Created:
      return "created";
    case Field::Reference:
      return "reference";
    case Field::Info:
      return "info";
    case Field::File:
      return "file";
    default:
      return "";
  }
}

// The kind of one JSON value as the error texts name it.
enum class Kind { Null, Bool, Number, String, Object, Array };

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    default:
      return "array";
  }
}

// A scalar as the parser delivered it, with its compact JSON text.
struct Scalar {
  Kind kind;
  std::string_view text;  // strings: the decoded text; numbers: their digits
  bool boolean = false;
  bool is_integer = false;  // fits int64
  int64_t integer = 0;
};

// The parser's error text without the quote of the input it read last: the quote may hold
// any bytes of the body, which must not reach a log line or the reply unchecked.
std::string WithoutInputQuote(std::string message) {
  size_t quote = message.find("; last read:");
  if (quote != std::string::npos) message.resize(quote);
  return message;
}

// Fills Events from the parser's events. Keeps no tree: the list and its events are filled
// as they come, and a value inside "info" is written to compact text as it is read. After the
// first value of a wrong kind it only follows the nesting, so that a syntax error later in
// the body is still the one reported.
class Reader : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return scalar({Kind::Null, "null"}); }
  bool boolean(bool val) override { return scalar({Kind::Bool, val ? "true" : "false", val}); }
  bool number_integer(number_integer_t val) override {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, val);
    return scalar({Kind::Number, std::string_view(buf, end - buf), false, true, val});
  }
  bool number_unsigned(number_unsigned_t val) override {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, val);
    const bool fits = val <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return scalar(
        {Kind::Number, std::string_view(buf, end - buf), false, fits, static_cast<int64_t>(val)});
  }
  bool number_float(number_float_t /*val*/, const string_t& s) override {
    // The text as posted: converting to a double would round large integers.
    return scalar({Kind::Number, s});
  }
  bool string(string_t& val) override { return scalar({Kind::String, val}); }
  bool binary(binary_t& /*val*/) override { return scalar({Kind::Null, "null"}); }

  bool start_object(std::size_t /*elements*/) override { return open(Kind::Object); }
  bool end_object() override { return close(Kind::Object); }
  bool start_array(std::size_t /*elements*/) override { return open(Kind::Array); }
  bool end_array() override { return close(Kind::Array); }

  bool key(string_t& val) override {
    if (failed()) return true;
    if (opaque_ > 0) {
      if (capture_) capture_->Key(val);
      return true;
    }
    if (in_ == In::Event) field_ = MatchField(val);
    if (in_ == In::Info) info_name_ = val;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    syntax_error_ = WithoutInputQuote(ex.what());
    return false;
  }

  Result<Events> Finish(bool parsed) {
    if (!syntax_error_.empty()) return MakeError(syntax_error_);
    if (!kind_error_.empty()) return MakeError(kind_error_);
    if (!parsed) return MakeError("cannot read events");
    return std::move(out_);
  }

 private:
  enum class In { Top, List, Event, Info, File };

  bool failed() const { return !kind_error_.empty(); }

  bool wrong(std::string text) {
    if (kind_error_.empty()) kind_error_ = std::move(text);
    return true;
  }
  bool wrongField(Kind got, std::string_view want) {
    return wrong(fmt::format("cannot unmarshal {} into field \"{}\" of type {}", KindName(got),
                             FieldKey(field_), want));
  }

  Event& current() { return out_.List->back(); }

  static void WriteScalar(json::Writer& w, const Scalar& s) {
    if (s.kind == Kind::String) {
      w.String(s.text);
    } else {
      w.Raw(s.text);
    }
  }

  bool scalar(const Scalar& s) {
    if (failed()) return true;
    if (opaque_ > 0) {
      if (capture_) WriteScalar(*capture_, s);
      return true;
    }
    switch (in_) {
      case In::Top:
        if (s.kind != Kind::Null) {
          return wrong(
              fmt::format("cannot unmarshal {} into value of type Events", KindName(s.kind)));
        }
        out_.List.reset();
        return true;
      case In::List:
        if (s.kind != Kind::Null) {
          return wrong(
              fmt::format("cannot unmarshal {} into value of type Event", KindName(s.kind)));
        }
        out_.List->emplace_back();
        return true;
      case In::Event:
        return member(s);
      case In::Info: {
        json::Writer w(json::Escape::None);
        WriteScalar(w, s);
        current().Info->Set(info_name_, w.Take());
        return true;
      }
      case In::File:
        if (s.kind == Kind::String) {
          current().File->emplace_back(s.text);
        } else if (s.kind == Kind::Null) {
          current().File->emplace_back();
        } else {
          return wrong(fmt::format("cannot unmarshal {} into field \"file\" of type string",
                                   KindName(s.kind)));
        }
        return true;
    }
    return true;
  }

  // A scalar member of an event. Null leaves a text or number as it was and clears a list or
  // object.
  bool member(const Scalar& s) {
    Event& e = current();
    switch (field_) {
      case Field::None:
        return true;
      case Field::Type:
      case Field::Source:
      case Field::Reference: {
        if (s.kind == Kind::Null) return true;
        if (s.kind != Kind::String) return wrongField(s.kind, "string");
        std::string& target = field_ == Field::Type     ? e.Type
                              : field_ == Field::Source ? e.Source
                                                        : e.Reference;
        target.assign(s.text);
        return true;
      }
      case Field::Created:
        if (s.kind == Kind::Null) return true;
        if (s.kind != Kind::Number || !s.is_integer) return wrongField(s.kind, "int64");
        e.Created = s.integer;
        return true;
      case Field::Info:
        if (s.kind != Kind::Null) return wrongField(s.kind, "object");
        e.Info.reset();
        return true;
      case Field::File:
        if (s.kind != Kind::Null) return wrongField(s.kind, "[]string");
        e.File.reset();
        return true;
    }
    return true;
  }

  bool open(Kind kind) {
    if (++depth_ > kMaxDepth) {
      syntax_error_ = "exceeded max depth";
      return false;
    }
    if (failed()) return true;
    if (opaque_ > 0) {
      ++opaque_;
      if (capture_) kind == Kind::Object ? capture_->BeginObject() : capture_->BeginArray();
      return true;
    }
    switch (in_) {
      case In::Top:
        if (kind != Kind::Array) return wrong("cannot unmarshal object into value of type Events");
        out_.List.emplace();
        in_ = In::List;
        return true;
      case In::List:
        if (kind != Kind::Object) return wrong("cannot unmarshal array into value of type Event");
        out_.List->emplace_back();
        field_ = Field::None;
        in_ = In::Event;
        return true;
      case In::Event:
        if (field_ == Field::None) {
          opaque_ = 1;  // an unknown member: its value is dropped
          return true;
        }
        if (field_ == Field::Info && kind == Kind::Object) {
          // A second "info" member adds to the first.
          if (!current().Info) current().Info.emplace();
          in_ = In::Info;
          return true;
        }
        if (field_ == Field::File && kind == Kind::Array) {
          current().File.emplace();
          in_ = In::File;
          return true;
        }
        return wrongField(kind, field_ == Field::Info      ? "object"
                                : field_ == Field::File    ? "[]string"
                                : field_ == Field::Created ? "int64"
                                                           : "string");
      case In::Info:
        capture_.emplace(json::Escape::None);
        kind == Kind::Object ? capture_->BeginObject() : capture_->BeginArray();
        opaque_ = 1;
        return true;
      case In::File:
        return wrong(
            fmt::format("cannot unmarshal {} into field \"file\" of type string", KindName(kind)));
    }
    return true;
  }

  bool close(Kind kind) {
    --depth_;
    if (failed()) return true;
    if (opaque_ > 0) {
      if (capture_) kind == Kind::Object ? capture_->EndObject() : capture_->EndArray();
      if (--opaque_ == 0 && capture_) {
        current().Info->Set(info_name_, capture_->Take());
        capture_.reset();
      }
      return true;
    }
    switch (in_) {
      case In::List:
        in_ = In::Top;
        break;
      case In::Event:
        in_ = In::List;
        break;
      case In::Info:
      case In::File:
        in_ = In::Event;
        break;
      case In::Top:
        break;
    }
    return true;
  }

  Events out_;
  In in_ = In::Top;
  Field field_ = Field::None;
  std::string info_name_;
  size_t depth_ = 0;
  size_t opaque_ = 0;                    // levels open inside a value that is dropped or captured
  std::optional<json::Writer> capture_;  // a container value inside "info" being written
  std::string kind_error_;
  std::string syntax_error_;
};

}  // namespace

Result<Events> DecodeEvents(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return MakeError("unexpected end of JSON input");
  }
  Reader reader;
  const bool parsed = Json::sax_parse(body, &reader, Json::input_format_t::json, true, false);
  return reader.Finish(parsed);
}

}  // namespace rovuduv::eventtypes
