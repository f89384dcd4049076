#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace rovuduv::pkgtool {

// What the runner needs of an environment.
class Configuration {
 public:
  virtual ~Configuration() = default;
  virtual std::string Get(const std::string& name) const = 0;
  virtual std::map<std::string, std::string> Vars() const = 0;
  virtual std::vector<std::string> Slice() const = 0;
};

// An environment map with ${NAME} placeholder expansion.
class Envar : public Configuration {
 public:
  std::string Get(const std::string& name) const override;
  std::map<std::string, std::string> Vars() const override;
  std::vector<std::string> Slice() const override;

  void Set(const std::string& name, std::string value);
  // Copies every entry of `other` over this map, then expands all values (Replace).
  void Merge(const Envar& other);
  // Expands the placeholders of every value in place.
  void Replace();

 private:
  std::map<std::string, std::string> vars_;
};

// Splits each NAME=value at its first "="; later entries replace earlier ones.
Envar NewEnVarFromSlice(const std::vector<std::string>& entries);

// Expands ${NAME} placeholders of `text` against `env`. Unset or empty names stay in place;
// a placeholder whose expansion would refer back to itself is left in place, so the
// expansion always ends.
std::string ReplaceVar(std::string_view text, const Configuration& env);

// Expands the placeholders of command-line words (one level, unset names become empty text
// with a KODO warning unless the name begins with TESSEL_).
std::vector<std::string> MergeEnvironmentVars(const std::vector<std::string>& words,
                                              const Configuration& env);

}  // namespace rovuduv::pkgtool
