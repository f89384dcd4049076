#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/tokenizer.hpp"

namespace rovuduv::json {

// Reading outside JSON straight into typed records, without a tree: the tokenizer hands each
// value to the reader of the field it belongs to, and values that no field wants (unknown
// members) are checked for syntax and dropped. What a parse costs is then the record it
// fills plus the largest single string, whatever the shape of the text; a string is decoded
// once, into a buffer of its final size, and its reader may keep that buffer as it is.

// True when `a` and `b` are equal regardless of ASCII letter case: the way member names
// of a record match.
bool EqualFold(std::string_view a, std::string_view b);

// Deepest nesting of objects and arrays accepted anywhere in a document, unknown members
// included. The records of the system nest four levels at most.
inline constexpr int kMaxDepth = 64;

// The kind of a JSON value, for the errors of a reader that wanted another kind.
enum class Kind { Null, Bool, Number, String, Object, Array };
// "null", "bool", "number", "string", "object", "array".
std::string_view KindName(Kind kind);
// As KindName, but "boolean" for Bool: the wording of errors that name a value's type.
std::string_view TypeName(Kind kind);

class ObjectReader;
class ArrayReader;

// The reader of one JSON value. By default every kind but null is refused with Wrong(kind);
// a null leaves the destination as it is, unless Null is overridden.
class ValueReader {
 public:
  virtual ~ValueReader() = default;

  virtual Status Null() { return Status::Ok(); }
  virtual Status Bool(bool) { return Wrong(Kind::Bool); }
  // Any number, with its text. By default: Integer, Unsigned or Float by its kind.
  virtual Status Number(const NumberToken& number);
  virtual Status Integer(int64_t) { return Wrong(Kind::Number); }
  // Integers above the int64 range.
  virtual Status Unsigned(uint64_t) { return Wrong(Kind::Number); }
  virtual Status Float(double) { return Wrong(Kind::Number); }
  // The string may be moved from.
  virtual Status String(std::string& value) {
    (void)value;
    return Wrong(Kind::String);
  }
  // An object or array begins: set `out` to the reader of its content.
  virtual Status Object(ObjectReader*& out) {
    out = nullptr;
    return Wrong(Kind::Object);
  }
  virtual Status Array(ArrayReader*& out) {
    out = nullptr;
    return Wrong(Kind::Array);
  }

 protected:
  // The error for a value of a kind this reader does not take.
  virtual Error Wrong(Kind kind) = 0;
};

// The reader of an object's members.
class ObjectReader {
 public:
  virtual ~ObjectReader() = default;
  // The reader of the member's value, or nullptr to drop it. Called once per member, in
  // document order; a later member of the same name is read over an earlier one.
  virtual ValueReader* Member(std::string_view key) = 0;
  // The closing brace.
  virtual Status End() { return Status::Ok(); }
};

// The reader of an array's elements.
class ArrayReader {
 public:
  virtual ~ArrayReader() = default;
  // The reader of the next element (nullptr drops it), or an error that ends the parse.
  virtual Status Element(ValueReader*& out) = 0;
  virtual Status End() { return Status::Ok(); }
};

// Parses one JSON document into `root`. A syntax error wins over a reader's error, so the
// text is read to its end after a reader has failed, keeping nothing more. Errors: the
// tokenizer's syntax text ("[json.exception.parse_error.101] parse error at line L, column C:
// syntax error while parsing ..."), which never quotes the input; "unexpected end of JSON
// input" for a blank text; the nesting limit; or the first error a reader returned.
Status ParseInto(std::string_view text, ValueReader& root);

// The nesting limit of a document and the error past it ("JSON nesting deeper than <n>
// levels" when depthError is empty).
struct ParseLimits {
  size_t maxDepth = kMaxDepth;
  std::string_view depthError;
};
Status ParseInto(std::string_view text, ValueReader& root, const ParseLimits& limits);

// Field readers for the scalar members of a record. An absent member leaves the field as
// it is; a null one sets it to its empty value; a value of another kind fails with
// "cannot unmarshal <kind> into field "<name>" of type <want>".
class StringField : public ValueReader {
 public:
  StringField(std::string_view name, std::string& out) : name_(name), out_(out) {}
  Status Null() override;
  Status String(std::string& value) override;

 protected:
  Error Wrong(Kind kind) override;

 private:
  std::string_view name_;
  std::string& out_;
};

class BoolField : public ValueReader {
 public:
  BoolField(std::string_view name, bool& out) : name_(name), out_(out) {}
  Status Null() override;
  Status Bool(bool value) override;

 protected:
  Error Wrong(Kind kind) override;

 private:
  std::string_view name_;
  bool& out_;
};

// Whole JSON integers that fit a signed 64-bit integer (7.0, 1e2 and "7" are refused).
class Int64Field : public ValueReader {
 public:
  Int64Field(std::string_view name, int64_t& out) : name_(name), out_(out) {}
  Status Null() override;
  Status Integer(int64_t value) override;
  Status Unsigned(uint64_t value) override;

 protected:
  Error Wrong(Kind kind) override;

 private:
  std::string_view name_;
  int64_t& out_;
};

}  // namespace rovuduv::json
