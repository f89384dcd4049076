#include <unistd.h>
#include <cerrno>

#include "logging/logger.hpp"
#include "logging/sink.hpp"
#include "pkgtool/runner.hpp"

namespace rovuduv::pkgtool {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;

bool HoldsLevelTag(std::string_view piece) {
  return piece.find("KODO INFO") != std::string_view::npos ||
         piece.find("KODO ERROR") != std::string_view::npos ||
         piece.find("KODO WARNING") != std::string_view::npos;
}

void Relay(std::string_view piece, std::string& out, bool isStdErr) {
  if (piece.empty()) return;
  if (HoldsLevelTag(piece)) {
    // The tool's own log lines are formatted already: passed on unchanged.
    logging::CurrentSink().Write(logging::Stream::Out, piece);
  } else if (isStdErr) {
    logging::Kodo().Error.Print(piece);
  } else {
    logging::Kodo().Info.Print(piece);
  }
  out.append(piece);
}

}  // namespace

void printOut(int fd, std::string& out, bool isStdErr) {
  // `pending` holds the bytes of an unfinished line; only the bytes of each new read are
  // searched for a line feed, so a line of many megabytes costs linear time.
  std::string pending;
  for (;;) {
    const std::size_t old_size = pending.size();
    pending.resize(old_size + kReadSize);
    const ssize_t n = ::read(fd, pending.data() + old_size, kReadSize);
    if (n < 0 && errno == EINTR) {
      pending.resize(old_size);
      continue;
    }
    pending.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n <= 0) break;  // end of the stream, or a read error

    std::size_t start = 0;
    std::size_t scan = old_size;
    std::size_t eol;
    while ((eol = pending.find('\n', scan)) != std::string::npos) {
      Relay(std::string_view(pending).substr(start, eol + 1 - start), out, isStdErr);
      start = scan = eol + 1;
    }
    // What stays is at most the tail of this one read.
    if (start > 0) pending.erase(0, start);
  }
  Relay(pending, out, isStdErr);
}

}  // namespace rovuduv::pkgtool
