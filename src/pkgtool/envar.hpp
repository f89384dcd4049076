#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::pkgtool {

// What the runner needs of an environment.
class Configuration {
 public:
  virtual ~Configuration() = default;
  virtual std::string Get(const std::string& name) const = 0;
  virtual std::map<std::string, std::string> Vars() const = 0;
  virtual std::vector<std::string> Slice() const = 0;
};

// The longest text that a placeholder expansion produces (the Linux limit of one
// environment entry or argument, MAX_ARG_STRLEN): a replacement that would make a text
// longer than this (or than the text itself, when that is longer already) is not made and
// its placeholder stays as written.
inline constexpr std::size_t kMaxExpandedLength = std::size_t{128} * 1024;

// An environment map with ${NAME} placeholder expansion. Not thread-safe: one job's maps
// are built and used by the thread that runs the job.
class Envar : public Configuration {
 public:
  // The value stored under `name`, or empty text.
  std::string Get(const std::string& name) const override;
  std::map<std::string, std::string> Vars() const override;
  // NAME=value for every entry, in name order.
  std::vector<std::string> Slice() const override;

  void Set(const std::string& name, std::string value);
  // Copies every entry of `other` over this map, then expands all values (Replace).
  // A copied value that names its own variable (PATH=${PATH}:/opt/bin) takes the value it
  // replaces in place of that placeholder, as a shell assignment would; with no earlier
  // (or an empty) value the placeholder stays.
  void Merge(const Envar& other);
  // Expands the placeholders of every value in place, entry by entry in name order; each
  // lookup sees the values as they stand at that moment.
  void Replace();

 private:
  std::map<std::string, std::string> vars_;
};

// Splits each NAME=value at its first "="; later entries replace earlier ones. An entry
// without "=" is skipped.
Envar NewEnVarFromSlice(const std::vector<std::string>& entries);

// Expands the ${NAME} placeholders of `text` against `env`. A placeholder is "${", then the
// shortest run up to the next "}" within one line; NAME may be empty. Each placeholder is
// replaced by its variable's value, itself fully expanded first, so chains of references
// resolve whatever their order. A placeholder stays as written when:
//  - its variable is unset or empty;
//  - expanding it would come back to a variable already being expanded (a value that
//    refers to itself, directly or through others), or would go deeper than 64 levels;
//  - the result would be longer than kMaxExpandedLength, or one call has already produced
//    1 MiB of expanded text (exponential fan-out).
// Replacement is literal; inserted values are not scanned again. Time and memory are
// linear in the values reached plus the bounded output.
std::string ReplaceVar(std::string_view text, const Configuration& env);

// Expands the placeholders of command-line words one level: each is replaced by its
// variable's value as stored (placeholders in the value stay). An unset or empty variable
// yields empty text and the KODO warning "the environment variable '%s' is empty", unless
// its name begins with TESSEL_. A word that would grow past kMaxExpandedLength fails the
// whole expansion with "the command-line word with %s expands past 131072 bytes" (the
// placeholder), so that no tool runs with an argument the job did not mean.
Result<std::vector<std::string>> MergeEnvironmentVars(const std::vector<std::string>& words,
                                                      const Configuration& env);

}  // namespace rovuduv::pkgtool
