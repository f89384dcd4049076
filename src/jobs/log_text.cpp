#include "jobs/log_text.hpp"
#include "pkgtool/masker.hpp"
#include "trace/trace.hpp"

#include <cstring>

namespace rovuduv::jobs {
namespace {

constexpr std::string_view kOpen = "<KODOLOG>";
constexpr std::string_view kClose = "</KODOLOG>";

}  // namespace

std::string mask(std::string_view value, std::string_view pwd) {
  ROVUDUV_TRACE();
  return pkgtool::MaskAll(value, {std::string(pwd)});
}

std::string extractLog(std::string_view input) { return std::string(extractLogView(input)); }

std::string_view extractLogView(std::string_view input) {
  if (input.empty()) return {};
  size_t start = 0;
  while (start <= input.size()) {
    const void* nl = std::memchr(input.data() + start, '\n', input.size() - start);
    const size_t end =
        nl ? static_cast<size_t>(static_cast<const char*>(nl) - input.data()) : input.size();
    const std::string_view line = input.substr(start, end - start);
    // The leftmost match starts at the line's first opening marker; the greedy group runs to
    // the line's last closing marker, which must lie after the opening one. When it does not,
    // no later opening marker of this line can match either.
    const size_t open = line.find(kOpen);
    if (open != std::string_view::npos) {
      const size_t close = line.rfind(kClose);
      if (close != std::string_view::npos && close >= open + kOpen.size()) {
        return line.substr(open + kOpen.size(), close - open - kOpen.size());
      }
    }
    if (nl == nullptr) break;
    start = end + 1;
  }
  return input;
}

}  // namespace rovuduv::jobs
