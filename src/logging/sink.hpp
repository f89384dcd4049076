#pragma once

#include <string_view>

namespace rovuduv::logging {

enum class Stream { Out, Err };

// Where finished log lines go. The default sink writes each line with one write(2) to
// standard output or standard error, so nothing waits in a buffer. Tests install their own.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called with one or more whole lines; must be safe to call from any thread.
  virtual void Write(Stream stream, std::string_view text) = 0;
};

// Replaces the process-wide sink; nullptr restores the default. Returns the previous one.
Sink* SetSink(Sink* sink);
Sink& CurrentSink();

// Writes straight to the stream's file descriptor (used by the default sink, and for
// bytes that pass through unchanged).
void WriteStream(Stream stream, std::string_view text);

// Ends the process at once with `code`; log lines are already out.
[[noreturn]] void ExitProcess(int code);

}  // namespace rovuduv::logging
