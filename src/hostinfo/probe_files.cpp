/*
 * Builds paths below a chosen root, reads or tests the files there, and cuts their text into lines
 * and fields. Trim, SplitLines and Fields return views into the caller's text, so that text must
 * outlive their results.
 */
#include "hostinfo/probe_files.hpp"

#include <sys/stat.h>

#include "base/files.hpp"

namespace rovuduv::hostinfo {

std::string UnderRoot(std::string_view root, std::string_view path) {
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // A lone "/" survives the loop above; dropping it makes "/" and "/etc/os-release" give
  // "/etc/os-release" instead of a doubled slash.
  if (out == "/") out.clear();
  out += path;
  return out;
}

Result<std::string> ReadProbeFile(std::string_view root, std::string_view path) {
  return ReadFile(UnderRoot(root, path));
}

bool ProbeFileExists(std::string_view root, std::string_view path) {
  struct stat st {};
  // Any stat failure, a denied folder as much as a missing file, counts as absent.
  return ::stat(UnderRoot(root, path).c_str(), &st) == 0;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  // A final newline adds no empty line, but inner ones stay: "a\n\nb\n" gives "a", "", "b".
  while (!s.empty()) {
    const auto nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      break;
    }
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace rovuduv::hostinfo
