#include "pkgtool/envar.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "logging/logger.hpp"
#include "pkgtool/placeholder.hpp"

namespace rovuduv::pkgtool {
namespace {

// Expanded bytes one ReplaceVar call may produce in all; keeps values that fan out
// exponentially (A holds many ${B}, B many ${C}, ...) bounded in time and memory.
constexpr std::size_t kExpansionBudget = std::size_t{1024} * 1024;
// Deepest chain of references followed; also bounds the recursion.
constexpr int kMaxDepth = 64;

// True when replacing a placeholder of `placeholder_size` bytes by `value_size` bytes keeps
// a text whose projected length is `projected` within the limit. A replacement that does
// not grow the text is always allowed.
bool FitsLimit(std::size_t projected, std::size_t original, std::size_t value_size,
               std::size_t placeholder_size) {
  if (value_size <= placeholder_size) return true;
  return projected <= std::max(kMaxExpandedLength, original);
}

// Expands placeholders against one environment for the span of one ReplaceVar call. Each
// variable is expanded at most once (memo_); during a call the environment does not change,
// so a variable's full expansion does not depend on where it was reached from.
class Expander {
 public:
  explicit Expander(const Configuration& env) : env_(env) {}

  // `complete` turns false when a placeholder stays for a reason other than an unset
  // variable (a loop, depth, size or budget), so callers above leave their own in place.
  std::string ExpandText(std::string_view text, bool& complete) {
    std::string out;
    std::size_t last = 0;
    ForEachPlaceholder(text, [&](const Placeholder& p) {
      out.append(text, last, p.begin - last);
      last = p.end;
      const Expansion& e = ExpandName(std::string(p.name));
      if (e.outcome == Outcome::kExpanded) {
        const std::size_t projected = out.size() + e.value.size() + (text.size() - p.end);
        if (FitsLimit(projected, text.size(), e.value.size(), p.text.size()) &&
            produced_ + e.value.size() <= kExpansionBudget) {
          produced_ += e.value.size();
          out += e.value;
          return;
        }
        complete = false;
      } else if (e.outcome == Outcome::kRefused) {
        complete = false;
      }
      out += p.text;
    });
    out.append(text, last);
    return out;
  }

 private:
  enum class Outcome { kExpanded, kUnset, kRefused };
  struct Expansion {
    Outcome outcome;
    std::string value;
  };

  const Expansion& ExpandName(const std::string& name) {
    static const Expansion kRefusedHere{Outcome::kRefused, {}};
    if (auto it = memo_.find(name); it != memo_.end()) return it->second;
    // Not remembered: the variable being expanded higher up remembers its own outcome.
    if (active_.contains(name) || depth_ >= kMaxDepth) return kRefusedHere;

    std::string value = env_.Get(name);
    if (value.empty()) return memo_.emplace(name, Expansion{Outcome::kUnset, {}}).first->second;

    active_.insert(name);
    ++depth_;
    bool complete = true;
    std::string expanded = ExpandText(value, complete);
    --depth_;
    active_.erase(name);
    Expansion e = complete ? Expansion{Outcome::kExpanded, std::move(expanded)}
                           : Expansion{Outcome::kRefused, {}};
    return memo_.insert_or_assign(name, std::move(e)).first->second;
  }

  const Configuration& env_;
  std::map<std::string, Expansion> memo_;
  std::set<std::string> active_;  // variables whose expansion is under way
  int depth_ = 0;
  std::size_t produced_ = 0;
};

// Replaces the placeholders of `value` that name `name` itself by `previous`.
std::string ResolveOwnReference(const std::string& name, const std::string& value,
                                const std::string& previous) {
  std::string out;
  std::size_t last = 0;
  ForEachPlaceholder(value, [&](const Placeholder& p) {
    out.append(value, last, p.begin - last);
    last = p.end;
    const std::size_t projected = out.size() + previous.size() + (value.size() - p.end);
    if (p.name == name && FitsLimit(projected, value.size(), previous.size(), p.text.size())) {
      out += previous;
    } else {
      out += p.text;
    }
  });
  out.append(value, last);
  return out;
}

}  // namespace

std::string Envar::Get(const std::string& name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> Envar::Vars() const { return vars_; }

std::vector<std::string> Envar::Slice() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [name, value] : vars_) out.push_back(name + "=" + value);
  return out;
}

void Envar::Set(const std::string& name, std::string value) { vars_[name] = std::move(value); }

void Envar::Merge(const Envar& other) {
  for (const auto& [name, value] : other.vars_) {
    auto it = vars_.find(name);
    if (it != vars_.end() && !it->second.empty()) {
      it->second = ResolveOwnReference(name, value, it->second);
    } else {
      vars_[name] = value;
    }
  }
  Replace();
}

void Envar::Replace() {
  // Values are replaced one at a time, so later lookups see earlier results.
  for (auto& [name, value] : vars_) value = ReplaceVar(value, *this);
}

Envar NewEnVarFromSlice(const std::vector<std::string>& entries) {
  Envar env;
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    // An entry without "=" names no value; the process environment may hold such
    // entries, and they are not passed on.
    if (eq == std::string::npos) continue;
    env.Set(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return env;
}

std::string ReplaceVar(std::string_view text, const Configuration& env) {
  Expander expander(env);
  bool complete = true;
  return expander.ExpandText(text, complete);
}

Result<std::vector<std::string>> MergeEnvironmentVars(const std::vector<std::string>& words,
                                                      const Configuration& env) {
  std::vector<std::string> out;
  out.reserve(words.size());
  for (const std::string& word : words) {
    std::string expanded;
    std::size_t last = 0;
    std::string tooLong;
    ForEachPlaceholder(word, [&](const Placeholder& p) {
      if (!tooLong.empty()) return;
      expanded.append(word, last, p.begin - last);
      last = p.end;
      const std::string name(p.name);
      const std::string value = env.Get(name);
      if (value.empty() && !name.starts_with("TESSEL_")) {
        logging::Kodo().Warning.Printf("the environment variable '{}' is empty", name);
      }
      const std::size_t projected = expanded.size() + value.size() + (word.size() - p.end);
      if (!FitsLimit(projected, word.size(), value.size(), p.text.size())) {
        tooLong = p.text;
        return;
      }
      expanded += value;
    });
    if (!tooLong.empty()) {
      return MakeError(fmt::format("the command-line word with {} expands past {} bytes", tooLong,
                                   kMaxExpandedLength));
    }
    expanded.append(word, last);
    out.push_back(std::move(expanded));
  }
  return out;
}

}  // namespace rovuduv::pkgtool
