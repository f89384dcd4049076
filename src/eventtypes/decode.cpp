#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "eventtypes/event.hpp"
#include "eventtypes/scan.hpp"
#include "json/sax.hpp"
#include "json/tokenizer.hpp"

namespace rovuduv::eventtypes {
namespace {

using json::Kind;
using json::Token;

enum class Field : uint8_t { Unknown, Type, Source, Created, Reference, Info, File };

// True when `key` equals the lower-case ASCII `name` under Unicode simple case folding. Only
// two characters outside ASCII fold to an ASCII letter: U+017F (long s) to "s" and U+212A
// (Kelvin sign) to "k".
bool FoldsTo(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    const auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      if (static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != want) return false;
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

Field Match(std::string_view key) {
  static constexpr std::pair<std::string_view, Field> kFields[] = {
      {"type", Field::Type},           {"source", Field::Source}, {"created", Field::Created},
      {"reference", Field::Reference}, {"info", Field::Info},     {"file", Field::File}};
  for (const auto& [name, field] : kFields) {
    if (FoldsTo(key, name)) return field;
  }
  return Field::Unknown;
}

std::string_view FieldName(Field f) {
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
    case Field::Unknown:
      break;
  }
  return "";
}

Kind KindOf(Token t) {
  switch (t) {
    case Token::Null:
      return Kind::Null;
    case Token::True:
    case Token::False:
      return Kind::Bool;
    case Token::Number:
      return Kind::Number;
    case Token::String:
      return Kind::String;
    case Token::BeginObject:
      return Kind::Object;
    default:
      return Kind::Array;
  }
}

bool Opens(Token t) { return t == Token::BeginObject || t == Token::BeginArray; }

}  // namespace

// Reads the body token by token and keeps only positions: of the strings of "type", "source"
// and "reference", of the "file" array, and of the member keys of "info" and of the objects
// nested in it, so that the encoder can write them sorted. Member keys wait on a stack while
// their object is open (4 bytes each); when it closes they are sorted by their decoded text,
// compared in place, and kept, one per name, only when the object has two members or more.
// No string value is decoded.
class Decoder {
 public:
  Decoder(Events& out) : out_(out), body_(out.body_) {}

  Status Run() {
    if (body_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return MakeError("unexpected end of JSON input");
    }
    json::Tokenizer tokens(body_, kMaxDepth, json::Utf8::Replace);
    // Only member names are needed as text; values are found again by their position.
    tokens.set_keep_values(false);
    for (Token t = tokens.Next(); t != Token::End; t = tokens.Next()) {
      Take(t, tokens);
      if (tooMany_) return MakeError(fmt::format("more than {} events", kMaxEvents));
    }
    switch (tokens.fault()) {
      case json::Tokenizer::Fault::Syntax:
      case json::Tokenizer::Fault::Range:
        return MakeError(tokens.message());
      case json::Tokenizer::Fault::Depth:
        return MakeError("exceeded max depth");
      case json::Tokenizer::Fault::None:
        break;
    }
    if (error_) return *error_;
    std::sort(out_.objects_.begin(), out_.objects_.end(),
              [](const SortedObject& a, const SortedObject& b) { return a.start < b.start; });
    return Status::Ok();
  }

 private:
  // What an open object or array is to the list.
  enum class Frame : uint8_t { List, Event, Info, Object, Array, File, Skip };
  struct Open {
    Frame frame;
    uint32_t start = 0;    // Object: its "{"
    uint32_t pending = 0;  // Object, Event: where its keys begin on pending_
  };

  void Take(Token t, json::Tokenizer& tokens) {
    if (t == Token::Key) {
      Open& top = open_.back();
      if (top.frame == Frame::Event) {
        field_ = error_ ? Field::Unknown : Match(tokens.text());
      } else if (!error_ && (top.frame == Frame::Info || top.frame == Frame::Object)) {
        pending_.push_back(static_cast<uint32_t>(tokens.offset()));
      }
      return;
    }
    if (t == Token::EndObject || t == Token::EndArray) {
      Close(static_cast<uint32_t>(tokens.offset()) + 1);
      return;
    }
    Value(t, tokens);
  }

  void Value(Token t, json::Tokenizer& tokens) {
    const auto at = static_cast<uint32_t>(tokens.offset());
    if (error_) return Skip(t);
    if (open_.empty()) {
      if (t == Token::Null) {
        out_.null_ = true;
      } else if (t == Token::BeginArray) {
        open_.push_back({Frame::List});
      } else {
        Wrong("cannot unmarshal {} into value of type Events", t);
      }
      return;
    }
    switch (open_.back().frame) {
      case Frame::List:
        if (out_.events_.size() == kMaxEvents) {
          tooMany_ = true;
          return;
        }
        if (t == Token::Null) {
          out_.events_.emplace_back();
        } else if (t == Token::BeginObject) {
          out_.events_.emplace_back();
          // The members of every "info" object of this event gather above these marks.
          open_.push_back({Frame::Event, 0, Pending()});
        } else {
          Wrong("cannot unmarshal {} into value of type Event", t);
        }
        return;
      case Frame::Event:
        return Member(t, tokens, at);
      case Frame::Info:
      case Frame::Object:
      case Frame::Array:
        // A value inside "info": only objects and arrays matter, for their members' keys.
        if (t == Token::BeginObject) {
          open_.push_back({Frame::Object, at, Pending()});
        } else if (t == Token::BeginArray) {
          open_.push_back({Frame::Array});
        }
        return;
      case Frame::File:
        if (t != Token::String && t != Token::Null) WrongField(t, Field::File, "string");
        return;
      case Frame::Skip:
        return Skip(t);
    }
  }

  // The value of a member of an event.
  void Member(Token t, json::Tokenizer& tokens, uint32_t at) {
    Event& e = out_.events_.back();
    const Field f = field_;
    switch (f) {
      case Field::Unknown:
        return Skip(t);
      case Field::Type:
      case Field::Source:
      case Field::Reference: {
        if (t == Token::Null) return;  // leaves the text as it was
        if (t != Token::String) return WrongField(t, f, "string");
        uint32_t& slot = f == Field::Type ? e.Type : f == Field::Source ? e.Source : e.Reference;
        slot = at;
        return;
      }
      case Field::Created:
        if (t == Token::Null) return;
        if (t != Token::Number || tokens.number().kind != json::NumberToken::Kind::Integer) {
          return WrongField(t, f, "int64");
        }
        e.Created = tokens.number().integer;
        return;
      case Field::Info:
        if (t == Token::Null) {
          // Drops what earlier "info" members gave; a later one begins afresh.
          if (e.HasInfo) Drop(open_.back());
          e.HasInfo = false;
          return;
        }
        if (t != Token::BeginObject) return WrongField(t, f, "object");
        e.HasInfo = true;
        open_.push_back({Frame::Info});
        return;
      case Field::File:
        if (t == Token::Null) {
          e.File = Event::kAbsent;
          return;
        }
        if (t != Token::BeginArray) return WrongField(t, f, "[]string");
        e.File = at;
        open_.push_back({Frame::File});
        return;
    }
  }

  void Close(uint32_t end) {
    const Open top = open_.back();
    open_.pop_back();
    switch (top.frame) {
      case Frame::Event: {
        Event& e = out_.events_.back();
        if (e.HasInfo && !error_) {
          const uint32_t begin = Keep(top);
          e.InfoBegin = begin;
          e.InfoCount = static_cast<uint32_t>(out_.keys_.size()) - begin;
        }
        Drop(top);
        return;
      }
      case Frame::Object:
        if (!error_ && Pending() - top.pending >= 2) {
          const uint32_t begin = Keep(top);
          out_.objects_.push_back(
              {top.start, end, begin, static_cast<uint32_t>(out_.keys_.size()) - begin});
        }
        Drop(top);
        return;
      default:
        return;
    }
  }

  void Skip(Token t) {
    if (Opens(t)) open_.push_back({Frame::Skip});
  }

  void Wrong(std::string_view format, Token t) {
    error_ = MakeError(fmt::format(fmt::runtime(format), json::KindName(KindOf(t))));
    Skip(t);
  }

  void WrongField(Token t, Field f, std::string_view type) {
    error_ = MakeError(fmt::format("cannot unmarshal {} into field \"{}\" of type {}",
                                   json::KindName(KindOf(t)), FieldName(f), type));
    Skip(t);
  }

  uint32_t Pending() const { return static_cast<uint32_t>(pending_.size()); }

  // Sorts the keys pending above `mark` by their decoded text, and appends to the kept keys
  // the last key of each text. Returns where they begin.
  uint32_t Keep(const Open& mark) {
    auto first = pending_.begin() + mark.pending;
    std::sort(first, pending_.end(), [this](uint32_t a, uint32_t b) {
      const int c = CompareDecoded(body_, a, b);
      return c != 0 ? c < 0 : a < b;
    });
    const auto begin = static_cast<uint32_t>(out_.keys_.size());
    for (auto it = first; it != pending_.end(); ++it) {
      if (it + 1 != pending_.end() && CompareDecoded(body_, *it, *(it + 1)) == 0) continue;
      out_.keys_.push_back(*it);
    }
    return begin;
  }

  void Drop(const Open& mark) { pending_.resize(mark.pending); }

  Events& out_;
  std::string_view body_;
  std::vector<Open> open_;
  Field field_ = Field::Unknown;
  // Member keys of the objects open (positions in the body), in blocks that are sorted and
  // kept when their object closes. A deque: it grows without copying itself.
  std::deque<uint32_t> pending_;
  std::optional<Error> error_;
  bool tooMany_ = false;
};

Result<Events> DecodeEvents(std::string body) {
  if (body.size() > kMaxDecodedBody) {
    return MakeError(fmt::format("more than {} bytes", kMaxDecodedBody));
  }
  Events out;
  out.body_ = std::move(body);
  if (Status st = Decoder(out).Run(); !st.ok()) return st.error();
  return out;
}

const SortedObject* Events::sortedAt(uint32_t start) const {
  auto it = std::lower_bound(objects_.begin(), objects_.end(), start,
                             [](const SortedObject& o, uint32_t s) { return o.start < s; });
  return it != objects_.end() && it->start == start ? &*it : nullptr;
}

}  // namespace rovuduv::eventtypes
