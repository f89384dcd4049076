#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pkgtool/envar.hpp"

namespace rovuduv::pkgtool {

// Splits a command line by shell-word rules (blanks separate; quotes group and are dropped;
// backslash escapes outside single quotes; an unquoted ; & | < > ends the line).
Result<std::vector<std::string>> SplitWords(std::string_view line);

// The text a process printed on standard output, and its failure, if any.
struct ExeOutput {
  std::string text;
  Status status;
};

// Runs `cmd` in folder `dir` with `env` as the complete environment, empty standard input,
// both output streams relayed line by line into the agent's log and captured.
ExeOutput ExeAsync(std::string_view cmd, const std::string& dir, const Configuration& env);

// The explanation of an exit code.
std::string exitMsg(int exitCode);

}  // namespace rovuduv::pkgtool
