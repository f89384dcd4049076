#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "json/writer.hpp"

namespace rovuduv::jobs {

// One input file: carried with the command, never put into the environment.
struct File {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Content;
};

struct Secret {
  std::string Name;
  std::string Description;
  std::string Value;      // omitted from JSON when empty
  bool Required = false;  // omitted from JSON when false
};

struct Var {
  std::string Name;
  std::string Description;
  bool Required = false;
  std::string Type;
  std::string Value;    // omitted from JSON when empty
  std::string Default;  // omitted from JSON when empty
};

struct Input {
  // Element types are qualified: the members carry the same names as their types.
  std::vector<jobs::File> File;
  std::vector<jobs::Secret> Secret;
  std::vector<jobs::Var> Var;
};

// One job command as Thalon sends it.
struct CmdInfo {
  int64_t JobId = 0;
  std::string Package;
  std::string Function;
  bool Verbose = false;
  bool Runtime = false;
  std::optional<jobs::Input> Input;

  // NAME=value for each variable, then each secret, in list order.
  std::vector<std::string> Env() const;
  std::string PrintInputVars() const;
  std::string PrintInputSecrets() const;
};

// Writes the command's JSON form (keys in field order, omission rules) into `w`.
void WriteJson(json::Writer& w, const CmdInfo& cmd);
// The compact, HTML-escaped text that job files store.
std::string ToJson(const CmdInfo& cmd);

// Tolerant reading: keys in any letter case, unknown keys ignored, null leaves a field
// empty; a value of the wrong kind makes the whole record unreadable. The cost is bounded:
// nesting of at most json::kMaxDepth levels and at most json::kMaxListEntries entries per
// input list; the text is read straight into the record (jobs/cmd_info_reader.hpp).
Result<CmdInfo> ParseCmdInfo(std::string_view text);

}  // namespace rovuduv::jobs
