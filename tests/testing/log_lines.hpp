#pragma once

#include <string>
#include <vector>

namespace rovuduv::testing {

// The lines of a captured log stream, each without its "YYYY/MM/DD HH:MM:SS.uuuuuu " stamp.
inline std::vector<std::string> UnstampedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    lines.push_back(line.size() >= 27 && line[4] == '/' ? line.substr(27) : line);
    i = j + 1;
  }
  return lines;
}

}  // namespace rovuduv::testing
