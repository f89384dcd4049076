#pragma once

#include <string_view>

namespace rovuduv::logging {

enum class Stream { Out, Err };

// The syslog priority of a logger's lines (the journal's "<N>" line prefix).
enum class Priority : int { Error = 3, Warning = 4, Info = 6, Debug = 7 };

// Where finished log lines go. The default sink writes each line with one write(2) to
// standard output or standard error, so nothing waits in a buffer. When the stream is the
// journal's (JOURNAL_STREAM names it), lines of a known priority get the prefix "<N>" that
// tells the journal their priority; elsewhere they are written as they are. Tests install
// their own sinks.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called with one or more whole lines; must be safe to call from any thread.
  virtual void Write(Stream stream, std::string_view text) = 0;
  // The same for lines of a logger with a level. A sink without use for it writes the text.
  virtual void WriteWithPriority(Stream stream, Priority priority, std::string_view text) {
    (void)priority;
    Write(stream, text);
  }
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
