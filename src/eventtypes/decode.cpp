#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "eventtypes/event.hpp"
#include "json/reader.hpp"
#include "json/sax.hpp"
#include "json/writer.hpp"

namespace rovuduv::eventtypes {
namespace {

using json::Kind;
using json::KindName;

Error WrongField(Kind got, std::string_view key, std::string_view want) {
  return MakeError(
      fmt::format("cannot unmarshal {} into field \"{}\" of type {}", KindName(got), key, want));
}

// "type", "source" and "reference". A null member leaves the text as it was.
class TextMember : public json::ValueReader {
 public:
  void Bind(std::string_view key, std::string* out) {
    key_ = key;
    out_ = out;
  }
  Status String(std::string& value) override {
    *out_ = std::move(value);
    return Status::Ok();
  }

 protected:
  Error Wrong(Kind kind) override { return WrongField(kind, key_, "string"); }

 private:
  std::string_view key_;
  std::string* out_ = nullptr;
};

// "created": a whole number that fits int64. A null member leaves it as it was.
class CreatedMember : public json::ValueReader {
 public:
  void Bind(int64_t* out) { out_ = out; }
  Status Integer(int64_t value) override {
    *out_ = value;
    return Status::Ok();
  }

 protected:
  Error Wrong(Kind kind) override { return WrongField(kind, "created", "int64"); }

 private:
  int64_t* out_ = nullptr;
};

// One value inside "info", of any kind, written back as compact JSON text: strings
// re-escaped, numbers as posted (integers in their shortest form), members in posted order.
// The text is stored under the member's name once the value is complete.
class InfoValue : public json::ValueReader, public json::ObjectReader, public json::ArrayReader {
 public:
  void Bind(EventInfo* info, std::string name) {
    info_ = info;
    name_ = std::move(name);
    writer_.emplace(json::Escape::None);
    open_.clear();
  }

  Status Null() override {
    writer_->Null();
    return Done();
  }
  Status Bool(bool value) override {
    writer_->Bool(value);
    return Done();
  }
  Status Number(const json::NumberToken& number) override {
    char buf[24];
    std::to_chars_result written{};
    switch (number.kind) {
      case json::NumberToken::Kind::Integer:
        written = std::to_chars(buf, buf + sizeof buf, number.integer);
        writer_->Raw(std::string_view(buf, written.ptr - buf));
        break;
      case json::NumberToken::Kind::Unsigned:
        written = std::to_chars(buf, buf + sizeof buf, number.whole);
        writer_->Raw(std::string_view(buf, written.ptr - buf));
        break;
      case json::NumberToken::Kind::Float:
        // The text as posted: converting to a double would round large integers.
        writer_->Raw(number.text);
        break;
    }
    return Done();
  }
  Status String(std::string& value) override {
    writer_->String(value);
    return Done();
  }
  Status Object(json::ObjectReader*& out) override {
    writer_->BeginObject();
    open_.push_back('{');
    out = this;
    return Status::Ok();
  }
  Status Array(json::ArrayReader*& out) override {
    writer_->BeginArray();
    open_.push_back('[');
    out = this;
    return Status::Ok();
  }

  json::ValueReader* Member(std::string_view key) override {
    writer_->Key(key);
    return this;
  }
  Status Element(json::ValueReader*& out) override {
    out = this;
    return Status::Ok();
  }
  // The end of an object or of an array: both bases share it.
  Status End() override {
    open_.back() == '{' ? writer_->EndObject() : writer_->EndArray();
    open_.pop_back();
    return Done();
  }

 protected:
  Error Wrong(Kind kind) override { return WrongField(kind, "info", "object"); }

 private:
  Status Done() {
    if (open_.empty()) info_->Set(std::move(name_), writer_->Take());
    return Status::Ok();
  }

  EventInfo* info_ = nullptr;
  std::string name_;
  std::optional<json::Writer> writer_;
  std::vector<char> open_;  // '{' or '[' per level open inside the value
};

// "info": an object of named values. A second "info" member adds to the first; a null one
// removes it.
class InfoMember : public json::ValueReader, public json::ObjectReader {
 public:
  void Bind(std::optional<EventInfo>* out) { out_ = out; }
  Status Null() override {
    out_->reset();
    return Status::Ok();
  }
  Status Object(json::ObjectReader*& out) override {
    if (!*out_) out_->emplace();
    out = this;
    return Status::Ok();
  }
  json::ValueReader* Member(std::string_view key) override {
    value_.Bind(&**out_, std::string(key));
    return &value_;
  }

 protected:
  Error Wrong(Kind kind) override { return WrongField(kind, "info", "object"); }

 private:
  std::optional<EventInfo>* out_ = nullptr;
  InfoValue value_;
};

// One entry of "file": a string, or null for an empty one.
class FileEntry : public json::ValueReader {
 public:
  void Bind(std::vector<std::string>* out) { out_ = out; }
  Status Null() override {
    out_->emplace_back();
    return Status::Ok();
  }
  Status String(std::string& value) override {
    out_->push_back(std::move(value));
    return Status::Ok();
  }

 protected:
  Error Wrong(Kind kind) override { return WrongField(kind, "file", "string"); }

 private:
  std::vector<std::string>* out_ = nullptr;
};

// "file": a list of strings, replacing an earlier one; null removes it.
class FileMember : public json::ValueReader, public json::ArrayReader {
 public:
  void Bind(std::optional<std::vector<std::string>>* out) { out_ = out; }
  Status Null() override {
    out_->reset();
    return Status::Ok();
  }
  Status Array(json::ArrayReader*& out) override {
    out_->emplace();
    entry_.Bind(&**out_);
    out = this;
    return Status::Ok();
  }
  Status Element(json::ValueReader*& out) override {
    out = &entry_;
    return Status::Ok();
  }

 protected:
  Error Wrong(Kind kind) override { return WrongField(kind, "file", "[]string"); }

 private:
  std::optional<std::vector<std::string>>* out_ = nullptr;
  FileEntry entry_;
};

// One event; null is an empty one. Member names match regardless of letter case; other
// members are dropped.
class EventReader : public json::ValueReader, public json::ObjectReader {
 public:
  void Bind(Event* out) { out_ = out; }
  Status Object(json::ObjectReader*& out) override {
    out = this;
    return Status::Ok();
  }
  json::ValueReader* Member(std::string_view key) override {
    if (json::EqualFold(key, "type")) return Text("type", out_->Type);
    if (json::EqualFold(key, "source")) return Text("source", out_->Source);
    if (json::EqualFold(key, "reference")) return Text("reference", out_->Reference);
    if (json::EqualFold(key, "created")) {
      created_.Bind(&out_->Created);
      return &created_;
    }
    if (json::EqualFold(key, "info")) {
      info_.Bind(&out_->Info);
      return &info_;
    }
    if (json::EqualFold(key, "file")) {
      file_.Bind(&out_->File);
      return &file_;
    }
    return nullptr;
  }

 protected:
  Error Wrong(Kind kind) override {
    return MakeError(fmt::format("cannot unmarshal {} into value of type Event", KindName(kind)));
  }

 private:
  json::ValueReader* Text(std::string_view key, std::string& out) {
    text_.Bind(key, &out);
    return &text_;
  }

  Event* out_ = nullptr;
  TextMember text_;
  CreatedMember created_;
  InfoMember info_;
  FileMember file_;
};

// The posted body: a list of events, or null for no list.
class EventsReader : public json::ValueReader, public json::ArrayReader {
 public:
  explicit EventsReader(Events& out) : out_(out) {}
  Status Null() override {
    out_.List.reset();
    return Status::Ok();
  }
  Status Array(json::ArrayReader*& out) override {
    out_.List.emplace();
    out = this;
    return Status::Ok();
  }
  Status Element(json::ValueReader*& out) override {
    out_.List->emplace_back();
    event_.Bind(&out_.List->back());
    out = &event_;
    return Status::Ok();
  }

 protected:
  Error Wrong(Kind kind) override {
    return MakeError(fmt::format("cannot unmarshal {} into value of type Events", KindName(kind)));
  }

 private:
  Events& out_;
  EventReader event_;
};

}  // namespace

Result<Events> DecodeEvents(std::string_view body) {
  Events out;
  EventsReader reader(out);
  if (Status st = json::ParseInto(body, reader, {kMaxDepth, "exceeded max depth"}); !st.ok()) {
    return st.error();
  }
  return out;
}

}  // namespace rovuduv::eventtypes
