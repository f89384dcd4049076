#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "json/sax.hpp"

namespace rovuduv::json {

// Most entries one list of an outside record may hold. Without it a reply made of millions
// of "{}" would decode into millions of records, each far larger than its two bytes.
inline constexpr size_t kMaxListEntries = 10000;

// Base of the reader of one record type T that the parser fills in place. A subclass binds
// its destination and answers Member with the field readers below; one field reader of each
// kind serves every member in turn, since a member's value is read before the next key.
template <class T>
class RecordReader : public ValueReader, public ObjectReader {
 public:
  // `type` names the record in errors: "cannot unmarshal <kind> into value of type <type>".
  explicit RecordReader(std::string_view type, bool wordyKinds = true)
      : type_(type), wordyKinds_(wordyKinds) {}

  void Bind(T* target) { target_ = target; }

  // A null record is an empty one.
  Status Null() override {
    *target_ = T{};
    return Status::Ok();
  }
  Status Object(ObjectReader*& out) override {
    *target_ = T{};
    out = this;
    return Status::Ok();
  }

 protected:
  Error Wrong(Kind kind) override {
    return MakeError(fmt::format("cannot unmarshal {} into value of type {}",
                                 wordyKinds_ ? TypeName(kind) : KindName(kind), type_));
  }

  T& target() { return *target_; }
  ValueReader* Text(std::string_view name, std::string& out) { return &text_.emplace(name, out); }
  ValueReader* Flag(std::string_view name, bool& out) { return &flag_.emplace(name, out); }
  ValueReader* Whole(std::string_view name, int64_t& out) { return &whole_.emplace(name, out); }

 private:
  std::string_view type_;
  bool wordyKinds_;
  T* target_ = nullptr;
  std::optional<StringField> text_;
  std::optional<BoolField> flag_;
  std::optional<Int64Field> whole_;
};

// A list member whose elements are records read by `ElementReader`. A null member empties the
// list; a null element is an empty record. More than kMaxListEntries elements fail with
// "list "<key>" holds more than 10000 entries".
template <class T, class ElementReader>
class ListField : public ValueReader, public ArrayReader {
 public:
  ListField(std::string_view key, std::string_view type) : key_(key), type_(type) {}

  void Bind(std::vector<T>* out) { out_ = out; }

  Status Null() override {
    out_->clear();
    return Status::Ok();
  }
  Status Array(ArrayReader*& out) override {
    out_->clear();
    out = this;
    return Status::Ok();
  }
  Status Element(ValueReader*& out) override {
    if (out_->size() >= kMaxListEntries) {
      return MakeError(
          fmt::format("list \"{}\" holds more than {} entries", key_, kMaxListEntries));
    }
    out_->emplace_back();
    element_.Bind(&out_->back());
    out = &element_;
    return Status::Ok();
  }

 protected:
  Error Wrong(Kind kind) override {
    return MakeError(fmt::format("cannot unmarshal {} into field \"{}\" of type []{}",
                                 TypeName(kind), key_, type_));
  }

 private:
  std::string_view key_;
  std::string_view type_;
  std::vector<T>* out_ = nullptr;
  ElementReader element_;
};

}  // namespace rovuduv::json
