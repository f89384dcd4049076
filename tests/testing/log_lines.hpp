#pragma once

#include <string>
#include <utility>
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

// The lines of `text` that contain `needle`.
inline std::vector<std::string> LinesContaining(const std::string& text,
                                                const std::string& needle) {
  std::vector<std::string> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
    start = end + 1;
  }
  return found;
}

}  // namespace rovuduv::testing
