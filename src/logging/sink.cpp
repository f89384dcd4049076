/*
 * Routes log lines to the installed sink or, when none is set, to a default one that writes
 * straight to standard output or standard error. The default sink is built on first use and
 * remembers which of the two streams belong to the journal. The sink pointer is atomic but not
 * owning, so whoever installs a sink must keep it alive while it may be used.
 */
#include "logging/sink.hpp"

#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "logging/journal.hpp"

namespace rovuduv::logging {
namespace {

class FdSink : public Sink {
 public:
  // The streams are looked at once, when the first line is written; the agent does not
  // redirect them later.
  FdSink() {
    const char* journal = std::getenv("JOURNAL_STREAM");
    journal_[0] = IsJournalStream(STDOUT_FILENO, journal);
    journal_[1] = IsJournalStream(STDERR_FILENO, journal);
  }

  void Write(Stream stream, std::string_view text) override { WriteStream(stream, text); }

  void WriteWithPriority(Stream stream, Priority priority, std::string_view text) override {
    if (journal_[stream == Stream::Out ? 0 : 1]) {
      WriteStream(stream, WithPriorityPrefix(priority, text));
    } else {
      WriteStream(stream, text);
    }
  }

 private:
  bool journal_[2];  // standard output, standard error
};

FdSink& DefaultSink() {
  static FdSink sink;
  return sink;
}

std::atomic<Sink*> g_sink{nullptr};

}  // namespace

void WriteStream(Stream stream, std::string_view text) {
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the text, so the loop goes on with the remainder.
    text.remove_prefix(static_cast<size_t>(n));
  }
}

Sink* SetSink(Sink* sink) { return g_sink.exchange(sink); }

Sink& CurrentSink() {
  Sink* s = g_sink.load();
  return s != nullptr ? *s : DefaultSink();
}

void ExitProcess(int code) {
  // _exit skips the stdio flush that exit would do, so buffered C output is pushed out first.
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace rovuduv::logging
