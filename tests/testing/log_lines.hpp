#pragma once

#include <string>
#include <utility>
#include <vector>

namespace rovuduv::testing {

// The lines of `text`, without their line feeds.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

// The lines of a captured log stream, each without its "YYYY/MM/DD HH:MM:SS.uuuuuu " stamp.
inline std::vector<std::string> UnstampedLines(const std::string& text) {
  std::vector<std::string> lines = SplitLines(text);
  for (std::string& line : lines) {
    if (line.size() >= 27 && line[4] == '/') line.erase(0, 27);
  }
  return lines;
}

// The lines of `text` that contain `needle`.
inline std::vector<std::string> LinesContaining(const std::string& text,
                                                const std::string& needle) {
  std::vector<std::string> found;
  for (std::string& line : SplitLines(text)) {
    if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
  }
  return found;
}

}  // namespace rovuduv::testing
