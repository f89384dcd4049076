#include "base/errno_text.hpp"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace rovuduv {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not be in buf; safe in any thread.
  return LowerInitial(::strerror_r(err, buf, sizeof buf));
}

std::string SignalText(int sig) {
  const char* descr = ::sigdescr_np(sig);
  std::string text = descr != nullptr ? descr : fmt::format("signal {}", sig);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string LowerInitial(std::string text) {
  auto upper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  if (text.empty() || !upper(text[0])) return text;
  if (text.size() > 1 && upper(text[1])) return text;
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace rovuduv
