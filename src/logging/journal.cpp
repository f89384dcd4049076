/*
 * Tells whether a descriptor is the one the service manager connected to the journal, and marks
 * text with the priority prefix the journal understands. The default sink in sink.cpp asks the
 * first question once per stream, then uses the answer to decide whether a write gets the prefix.
 */
#include "logging/journal.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>

namespace rovuduv::logging {
namespace {

// A whole decimal number, digits only.
bool ParseNumber(std::string_view text, uint64_t& out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // Trailing text is refused: for "12a" parsing stops at the a. A number beyond 64 bits fails
  // through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool IsJournalStream(int fd, const char* journal_stream) {
  if (journal_stream == nullptr) return false;
  const std::string_view value(journal_stream);
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t device = 0, inode = 0;
  if (!ParseNumber(value.substr(0, colon), device) ||
      !ParseNumber(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<uint64_t>(st.st_dev) == device && static_cast<uint64_t>(st.st_ino) == inode;
}

std::string WithPriorityPrefix(Priority priority, std::string_view text) {
  const char prefix[] = {'<', static_cast<char>('0' + static_cast<int>(priority)), '>'};
  std::string out;
  out.reserve(text.size() + sizeof(prefix));
  while (!text.empty()) {
    const size_t end = text.find('\n');
    // The newline belongs to its line, and a last line without one is still marked: "a\nb" at Info
    // becomes "<6>a\n<6>b".
    const size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out.append(prefix, sizeof(prefix));
    out.append(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace rovuduv::logging
