/*
 * Turns a list of events into one line of JSON. Set only appends info members; Members sorts and
 * dedupes them when Bytes asks, so repeated encodings reuse that order until the next Set.
 */
#include "eventtypes/event.hpp"

#include <algorithm>

#include "json/writer.hpp"

namespace rovuduv::eventtypes {

void EventInfo::Set(std::string name, std::string encoded_value) {
  members_.emplace_back(std::move(name), std::move(encoded_value));
  // Even a name that sorts last may repeat an earlier one, so each Set makes Members redo its
  // work.
  sorted_ = false;
}

const std::vector<std::pair<std::string, std::string>>& EventInfo::Members() const {
  if (sorted_) return members_;
  // Names compare as bytes; among equal names the last one set wins.
  std::stable_sort(members_.begin(), members_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> unique;
  unique.reserve(members_.size());
  for (size_t i = 0; i < members_.size(); ++i) {
    // Stable sorting keeps equal names in Set order: a=1, b=2, a=3 becomes a=1, a=3, b=2, and a=1
    // is skipped because its successor shares the name.
    if (i + 1 < members_.size() && members_[i + 1].first == members_[i].first) continue;
    unique.push_back(std::move(members_[i]));
  }
  members_ = std::move(unique);
  sorted_ = true;
  return members_;
}

Result<std::string> Events::Bytes() const {
  json::Writer w(json::Escape::None);
  // An unset List gives null, an empty one [].
  if (!List) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Event& e : *List) {
      w.BeginObject();
      w.Key("type").String(e.Type);
      w.Key("source").String(e.Source);
      w.Key("created").Int(e.Created);
      w.Key("reference").String(e.Reference);
      w.Key("info");
      if (e.Info) {
        w.BeginObject();
        // Values go out through Raw, so they must already be JSON.
        for (const auto& [name, value] : e.Info->Members()) w.Key(name).Raw(value);
        w.EndObject();
      } else {
        w.Null();
      }
      w.Key("file");
      if (e.File) {
        w.BeginArray();
        for (const std::string& f : *e.File) w.String(f);
        w.EndArray();
      } else {
        w.Null();
      }
      w.EndObject();
    }
    w.EndArray();
  }
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

}  // namespace rovuduv::eventtypes
