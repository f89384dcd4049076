/*
 * Feeds the tokens of a JSON text to typed readers as they are read, so no tree is built.
 * ParseInto pulls each token and hands it to a Driver, whose stack holds one frame per open
 * container and so tells which reader gets the next value. The field readers at the end of the
 * chain write straight into the caller's variables. A reader's error silences the readers but not
 * the tokenizer, whose own fault is reported first. On failure the destination may already be
 * partly filled.
 */
#include "json/sax.hpp"

#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace rovuduv::json {

// Only A to Z are folded, so bytes outside ASCII must match exactly. The length check comes first
// and keeps b[i] in range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
namespace {

// Where the values of one open object or array go. Both readers null: the container is
// dropped (an unknown member, or everything after a reader's error).
struct Frame {
  ObjectReader* object = nullptr;
  ArrayReader* array = nullptr;
  // Stays null for a key that the object's reader does not want, which drops the value.
  ValueReader* member = nullptr;  // the reader of the member whose key came last
};

// Hands the tokens to the readers. After a reader's first error the rest of the document is
// still read, to the end or to a syntax error, so that a syntax error further on wins; but no
// reader is called any more.
class Driver {
 public:
  explicit Driver(ValueReader& root) : root_(&root) {}

  // Key and the two End tokens use the top frame unchecked, so they must arrive only while a
  // container is open.
  void Take(Token token, Tokenizer& tokens) {
    switch (token) {
      case Token::Null:
        return Scalar([](ValueReader& r) { return r.Null(); });
      case Token::True:
        return Scalar([](ValueReader& r) { return r.Bool(true); });
      case Token::False:
        return Scalar([](ValueReader& r) { return r.Bool(false); });
      case Token::Number:
        return Scalar([&tokens](ValueReader& r) { return r.Number(tokens.number()); });
      case Token::String:
        return Scalar([&tokens](ValueReader& r) { return r.String(tokens.text()); });
      case Token::Key: {
        Frame& top = stack_.back();
        top.member =
            top.object != nullptr && !failed() ? top.object->Member(tokens.text()) : nullptr;
        return;
      }
      case Token::BeginObject: {
        Frame frame;
        if (ValueReader* r = Target()) Fail(r->Object(frame.object));
        // A reader may have set its output before failing, so it is cleared here. The frame is
        // pushed even for a dropped container, because the matching end token pops one frame
        // regardless.
        if (failed()) frame.object = nullptr;
        stack_.push_back(frame);
        return;
      }
      case Token::BeginArray: {
        Frame frame;
        if (ValueReader* r = Target()) Fail(r->Array(frame.array));
        if (failed()) frame.array = nullptr;
        stack_.push_back(frame);
        return;
      }
      case Token::EndObject:
        if (stack_.back().object != nullptr && !failed()) Fail(stack_.back().object->End());
        stack_.pop_back();
        return;
      case Token::EndArray:
        if (stack_.back().array != nullptr && !failed()) Fail(stack_.back().array->End());
        stack_.pop_back();
        return;
      case Token::End:
        return;
    }
  }

  const std::optional<Error>& error() const { return error_; }

 private:
  bool failed() const { return error_.has_value(); }

  void Fail(const Status& s) {
    // Later errors are ignored, so the caller sees the first one.
    if (!s.ok() && !error_) error_ = s.error();
  }

  // The reader of the value that starts now, or nullptr when it is dropped.
  ValueReader* Target() {
    if (failed()) return nullptr;
    // Taking the root out of root_ lets it serve one value only; the member reader below is
    // likewise used up by the value after its key.
    if (stack_.empty()) return std::exchange(root_, nullptr);
    Frame& top = stack_.back();
    if (top.object != nullptr) return std::exchange(top.member, nullptr);
    if (top.array != nullptr) {
      // Element runs before the value's kind is known, so a list may already have grown by one
      // entry when that value is refused. A reader left null drops the element.
      ValueReader* element = nullptr;
      Fail(top.array->Element(element));
      return failed() ? nullptr : element;
    }
    return nullptr;
  }

  template <class F>
  void Scalar(F read) {
    if (ValueReader* r = Target()) Fail(read(*r));
  }

  ValueReader* root_;
  std::vector<Frame> stack_;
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

// By default 7 goes to Integer, 9223372036854775808 (one above the int64 maximum) to Unsigned and
// 7.5 to Float. A reader that overrides Number gets the token before this split.
Status ValueReader::Number(const NumberToken& number) {
  switch (number.kind) {
    case NumberToken::Kind::Integer:
      return Integer(number.integer);
    case NumberToken::Kind::Unsigned:
      return Unsigned(number.whole);
    case NumberToken::Kind::Float:
      break;
  }
  return Float(number.real);
}

Status ParseInto(std::string_view text, ValueReader& root) {
  return ParseInto(text, root, ParseLimits{});
}

Status ParseInto(std::string_view text, ValueReader& root, const ParseLimits& limits) {
  // Empty text also gives npos here, so it gets the same error as blank text.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return MakeError("unexpected end of JSON input");
  }
  Tokenizer tokens(text, limits.maxDepth);
  Driver driver(root);
  for (Token token = tokens.Next(); token != Token::End; token = tokens.Next()) {
    driver.Take(token, tokens);
  }
  // End alone does not mean success, so the fault is examined before the driver's error; that
  // order makes a syntax error win over an earlier reader error.
  switch (tokens.fault()) {
    case Tokenizer::Fault::Syntax:
    case Tokenizer::Fault::Range:
      return MakeError(tokens.message());
    case Tokenizer::Fault::Depth:
      if (!limits.depthError.empty()) return MakeError(std::string(limits.depthError));
      return MakeError(fmt::format("JSON nesting deeper than {} levels", limits.maxDepth));
    case Tokenizer::Fault::None:
      break;
  }
  if (driver.error()) return *driver.error();
  return Status::Ok();
}

Status StringField::Null() {
  out_.clear();
  return Status::Ok();
}
Status StringField::String(std::string& value) {
  // Takes over the tokenizer's buffer instead of copying it, which matters for very long strings.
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
// Such a value is refused rather than wrapped to a negative number.
Status Int64Field::Unsigned(uint64_t) { return Wrong(Kind::Number); }
Error Int64Field::Wrong(Kind kind) { return FieldError(kind, name_, "int64"); }

}  // namespace rovuduv::json
