#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "pkgtool/envar.hpp"
#include "pkgtool/masker.hpp"
#include "pkgtool/shell_words.hpp"

namespace rovuduv::pkgtool {

// The text a process printed on standard output, and its failure, if any.
struct ExeOutput {
  std::string text;
  Status status;
};

// How one run is captured and what it hides.
struct ExeOptions {
  // Texts shown as "xxx" wherever the run's output or error appears: relayed lines, debug
  // lines, the captured output and the returned error (see SecretList).
  std::vector<std::string> secrets;
  // When not negative, standard output is appended to this descriptor as it arrives
  // (masked) instead of being kept in ExeOutput::text, so that a run's memory does not grow
  // with its output. The caller owns the descriptor. A failed write ends the capture (the
  // stream is still drained and relayed) and fails the run with "cannot keep the output of
  // '%s': %s" when it would otherwise have succeeded.
  int captureFd = -1;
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
ExeOutput ExeAsync(std::string_view cmd, const std::string& dir, const Configuration& env,
                   const ExeOptions& options = {});

// Runs a command already split and expanded: words[0] names the program, the other words
// are its arguments exactly as given. `shown` is the command line quoted by the failure
// "run command failed: '%s'- ...". The tool runs in a process group of its own under a
// reaper, a small fork of the agent that is the tool's parent and the adoptive parent
// (subreaper) of every process the tool starts, those that leave its group or session
// included. When the tool ends, the reaper kills what it left running; when the thread that
// started the run ends (the worker's thread lives as long as the agent, so when the agent is
// killed), the reaper gets SIGTERM as its parent-death signal and kills the tool and all it
// started. Either way nothing started for the run outlives it. The tool's wait status is
// reported as the tool's own. Otherwise as ExeAsync.
ExeOutput ExeArgs(std::string_view shown, const std::vector<std::string>& words,
                  const std::string& dir, const Configuration& env, const ExeOptions& options = {});

// Relays one stream of a running process until its end or a read error. Each piece (up to
// and including a line feed, or the rest before the end) that contains "KODO INFO",
// "KODO ERROR" or "KODO WARNING" is written to standard output byte for byte through the
// current sink; any other non-empty piece is logged by the KODO error logger (isStdErr) or
// the KODO info logger. Every non-empty piece is appended to `out`. Reads `fd` only; the
// caller owns and closes it. Linear in the bytes read, whatever the line length.
void printOut(int fd, std::string& out, bool isStdErr);

// Where a relay puts what it captures: a text in memory, or a descriptor written as the
// pieces come.
struct Capture {
  std::string* text = nullptr;
  int fd = -1;
  int writeError = 0;  // errno of the first failed write; nothing is written after it
  uint64_t written = 0;
};
// printOut with every piece masked first (see StreamMasker) and captured into `out`.
void printOut(int fd, Capture& out, bool isStdErr, const std::vector<std::string>& secrets);

// Ends the calling process so that its parent's wait reports `waitStatus`: the same exit
// code, or death by the same signal (without a core dump of its own). The tool's reaper ends
// so, since without its report the agent takes the reaper's status for the tool's. Only
// async-signal-safe calls. Never returns.
[[noreturn]] void ExitLike(int waitStatus);

// The explanation of an exit code.
std::string exitMsg(int exitCode);

// "exit status N", or "signal: <name>" with " (core dumped)" when a core was left, for a
// raw wait status as waitpid(2) reports it.
std::string ExitDescription(int waitStatus);

}  // namespace rovuduv::pkgtool
