#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pkgtool/envar.hpp"
#include "pkgtool/shell_words.hpp"

namespace rovuduv::pkgtool {

// The text a process printed on standard output, and its failure, if any.
struct ExeOutput {
  std::string text;
  Status status;
};

// Runs the command line `cmd` in folder `dir` with `env` as the complete environment and
// empty standard input; both output streams are relayed piece by piece into the agent's log
// (printOut) and captured. The first word is the program, found on the agent's own search
// path (not `env`'s); the other words are expanded with MergeEnvironmentVars against `env`.
// Blocks until both streams have ended and the process has been reaped.
//
// Failures: "no command provided", a splitting error, "failed creating command
// stdoutpipe: %s" / "failed creating command stderrpipe: %s", a start failure, a wait
// failure, or "run command failed: '%s'- %s - %s (%s)" (command line, standard error text,
// exit description, exitMsg) with `text` still the whole standard output. That last error
// quotes `cmd` as received: the caller masks any secret in it before logging or storing it.
// No log line of this function shows `cmd`.
ExeOutput ExeAsync(std::string_view cmd, const std::string& dir, const Configuration& env);

// Relays one stream of a running process until its end or a read error. Each piece (up to
// and including a line feed, or the rest before the end) that contains "KODO INFO",
// "KODO ERROR" or "KODO WARNING" is written to standard output byte for byte through the
// current sink; any other non-empty piece is logged by the KODO error logger (isStdErr) or
// the KODO info logger. Every non-empty piece is appended to `out`. Reads `fd` only; the
// caller owns and closes it. Linear in the bytes read, whatever the line length.
void printOut(int fd, std::string& out, bool isStdErr);

// The explanation of an exit code.
std::string exitMsg(int exitCode);

// "exit status N", or "signal: <name>" with " (core dumped)" when a core was left, for a
// raw wait status as waitpid(2) reports it.
std::string ExitDescription(int waitStatus);

}  // namespace rovuduv::pkgtool
