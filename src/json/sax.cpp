#include "json/sax.hpp"

#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace rovuduv::json {
namespace {

// Where the values of one open object or array go. Both readers null: the container is
// dropped (an unknown member, or everything after a reader's error).
struct Frame {
  ObjectReader* object = nullptr;
  ArrayReader* array = nullptr;
  ValueReader* member = nullptr;  // the reader of the member whose key came last
};

// The handler that nlohmann's event parser calls. Returning false stops the parse; that is
// done only at the nesting limit, so that a syntax error further on still wins over a
// reader's error.
class Handler {
 public:
  explicit Handler(ValueReader& root) : root_(&root) {}

  bool null() {
    return Scalar([](ValueReader& r) { return r.Null(); });
  }
  bool boolean(bool v) {
    return Scalar([v](ValueReader& r) { return r.Bool(v); });
  }
  bool number_integer(int64_t v) {
    return Scalar([v](ValueReader& r) { return r.Integer(v); });
  }
  bool number_unsigned(uint64_t v) {
    return Scalar([v](ValueReader& r) {
      return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? r.Integer(static_cast<int64_t>(v))
                 : r.Unsigned(v);
    });
  }
  bool number_float(double v, const std::string&) {
    return Scalar([v](ValueReader& r) { return r.Float(v); });
  }
  bool string(std::string& v) {
    return Scalar([&v](ValueReader& r) { return r.String(v); });
  }
  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(size_t) {
    if (!Deeper()) return false;
    Frame frame;
    if (ValueReader* r = Target()) Fail(r->Object(frame.object));
    if (failed()) frame.object = nullptr;
    stack_.push_back(frame);
    return true;
  }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    top.member = top.object != nullptr && !failed() ? top.object->Member(k) : nullptr;
    return true;
  }
  bool end_object() {
    if (stack_.back().object != nullptr && !failed()) Fail(stack_.back().object->End());
    stack_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    if (!Deeper()) return false;
    Frame frame;
    if (ValueReader* r = Target()) Fail(r->Array(frame.array));
    if (failed()) frame.array = nullptr;
    stack_.push_back(frame);
    return true;
  }
  bool end_array() {
    if (stack_.back().array != nullptr && !failed()) Fail(stack_.back().array->End());
    stack_.pop_back();
    return true;
  }

  bool parse_error(size_t, const std::string&, const nlohmann::json::exception& e) {
    syntax_ = e.what();
    return false;
  }

  const std::optional<std::string>& syntax() const { return syntax_; }
  const std::optional<std::string>& limit() const { return limit_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  bool failed() const { return error_.has_value(); }

  void Fail(Status s) {
    if (!s.ok() && !error_) error_ = s.error();
  }

  bool Deeper() {
    if (static_cast<int>(stack_.size()) >= kMaxDepth) {
      limit_ = fmt::format("JSON nesting deeper than {} levels", kMaxDepth);
      return false;
    }
    return true;
  }

  // The reader of the value that starts now, or nullptr when it is dropped.
  ValueReader* Target() {
    if (failed()) return nullptr;
    if (stack_.empty()) return std::exchange(root_, nullptr);
    Frame& top = stack_.back();
    if (top.object != nullptr) return std::exchange(top.member, nullptr);
    if (top.array != nullptr) {
      ValueReader* element = nullptr;
      Fail(top.array->Element(element));
      return failed() ? nullptr : element;
    }
    return nullptr;
  }

  template <class F>
  bool Scalar(F read) {
    if (ValueReader* r = Target()) Fail(read(*r));
    return true;
  }

  ValueReader* root_;
  std::vector<Frame> stack_;
  std::optional<std::string> syntax_;
  std::optional<std::string> limit_;
  std::optional<Error> error_;
};

Error FieldError(Kind kind, std::string_view name, std::string_view want) {
  return MakeError(
      fmt::format("cannot unmarshal {} into field \"{}\" of type {}", KindName(kind), name, want));
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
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
    case Kind::Array:
      return "array";
  }
  return "null";
}

std::string_view TypeName(Kind kind) { return kind == Kind::Bool ? "boolean" : KindName(kind); }

Status ParseInto(std::string_view text, ValueReader& root) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return MakeError("unexpected end of JSON input");
  }
  Handler handler(root);
  nlohmann::json::sax_parse(text.begin(), text.end(), &handler);
  if (handler.syntax()) return MakeError(*handler.syntax());
  if (handler.limit()) return MakeError(*handler.limit());
  if (handler.error()) return *handler.error();
  return Status::Ok();
}

Status StringField::Null() {
  out_.clear();
  return Status::Ok();
}
Status StringField::String(std::string& value) {
  out_ = std::move(value);
  return Status::Ok();
}
Error StringField::Wrong(Kind kind) { return FieldError(kind, name_, "string"); }

Status BoolField::Null() {
  out_ = false;
  return Status::Ok();
}
Status BoolField::Bool(bool value) {
  out_ = value;
  return Status::Ok();
}
Error BoolField::Wrong(Kind kind) { return FieldError(kind, name_, "bool"); }

Status Int64Field::Null() {
  out_ = 0;
  return Status::Ok();
}
Status Int64Field::Integer(int64_t value) {
  out_ = value;
  return Status::Ok();
}
Status Int64Field::Unsigned(uint64_t) { return Wrong(Kind::Number); }
Error Int64Field::Wrong(Kind kind) { return FieldError(kind, name_, "int64"); }

}  // namespace rovuduv::json
