#include <unistd.h>
#include <cerrno>
#include <optional>

#include "logging/logger.hpp"
#include "logging/sink.hpp"
#include "pkgtool/runner.hpp"

namespace rovuduv::pkgtool {
namespace {

constexpr std::size_t kReadSize = std::size_t{64} * 1024;
// A line longer than this is relayed in parts of this size, each as a log line of its own,
// so that a tool printing one endless line cannot make the relay hold it whole. What is
// captured is not affected.
constexpr std::size_t kMaxRelayedLine = std::size_t{8} * 1024 * 1024;

// The level of a line that the tool formatted itself, by the tag it holds (the gravest when it
// holds several); none when it holds no tag.
std::optional<logging::Priority> LevelTag(std::string_view piece) {
  if (piece.find("KODO ERROR") != std::string_view::npos) return logging::Priority::Error;
  if (piece.find("KODO WARNING") != std::string_view::npos) return logging::Priority::Warning;
  if (piece.find("KODO INFO") != std::string_view::npos) return logging::Priority::Info;
  return std::nullopt;
}

void Relay(std::string_view piece, bool isStdErr) {
  if (piece.empty()) return;
  if (const auto priority = LevelTag(piece)) {
    // The tool's own log lines are formatted already: passed on unchanged.
    logging::CurrentSink().WriteWithPriority(logging::Stream::Out, *priority, piece);
  } else if (isStdErr) {
    logging::Kodo().Error.Print(piece);
  } else {
    logging::Kodo().Info.Print(piece);
  }
}

void Keep(Capture& out, std::string_view bytes) {
  if (bytes.empty()) return;
  if (out.text != nullptr) {
    out.text->append(bytes);
    return;
  }
  if (out.fd < 0 || out.writeError != 0) return;
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out.writeError = n < 0 ? errno : EIO;
      return;
    }
    out.written += static_cast<uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void printOut(int fd, Capture& out, bool isStdErr, const std::vector<std::string>& secrets) {
  StreamMasker masker(secrets);
  // `pending` holds the masked bytes of an unfinished line; only the bytes of each new read
  // are searched for a line feed, so a line of many megabytes costs linear time. What is
  // captured goes out with the read that brought it.
  std::string pending;
  std::string chunk(kReadSize, '\0');
  bool ended = false;
  while (!ended) {
    const ssize_t n = ::read(fd, chunk.data(), kReadSize);
    if (n < 0 && errno == EINTR) continue;
    const std::size_t old_size = pending.size();
    if (n > 0) {
      masker.Push(std::string_view(chunk.data(), static_cast<std::size_t>(n)), pending);
    } else {
      ended = true;  // end of the stream, or a read error
      masker.Finish(pending);
    }
    Keep(out, std::string_view(pending).substr(old_size));

    std::size_t start = 0;
    std::size_t scan = old_size;
    std::size_t eol;
    while ((eol = pending.find('\n', scan)) != std::string::npos) {
      Relay(std::string_view(pending).substr(start, eol + 1 - start), isStdErr);
      start = scan = eol + 1;
    }
    if (start > 0) pending.erase(0, start);
    if (pending.size() >= kMaxRelayedLine) {
      Relay(pending, isStdErr);
      pending.clear();
    }
  }
  Relay(pending, isStdErr);
}

void printOut(int fd, std::string& out, bool isStdErr) {
  Capture capture;
  capture.text = &out;
  printOut(fd, capture, isStdErr, {});
}

}  // namespace rovuduv::pkgtool
