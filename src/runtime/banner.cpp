#include "runtime/banner.hpp"

#include <string_view>

namespace rovuduv::runtime {
namespace {

constexpr size_t kWidth = 59;

// The program's name in block letters; every line is exactly kWidth characters.
constexpr std::string_view kLetters[] = {
    "| _/_/_/  _/_/_/  _/  _/  _/  _/  _/_/    _/  _/  _/  _/  |",
    "| _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  |",
    "| _/_/    _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  |",
    "| _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  _/  |",
    "| _/  _/  _/_/_/    _/    _/_/_/  _/_/    _/_/_/    _/    |",
};

// A border line with `title` in its middle (an empty title gives a plain border).
std::string Border(std::string_view title) {
  const size_t dashes = kWidth - 2 - title.size();
  std::string line = "+";
  line.append(dashes / 2, '-');
  line += title;
  line.append(dashes - dashes / 2, '-');
  line += "+";
  return line;
}

std::string Centred(std::string_view words) {
  const size_t space = kWidth - 2 - words.size();
  std::string line = "|";
  line.append(space / 2, ' ');
  line += words;
  line.append(space - space / 2, ' ');
  line += "|";
  return line;
}

std::string Box(std::string_view title, std::string_view words) {
  std::string out = Border(title);
  out += '\n';
  for (std::string_view line : kLetters) {
    out += line;
    out += '\n';
  }
  out += Centred(words);
  out += '\n';
  out += Border("");
  return out;
}

}  // namespace

std::string HostBanner() { return Box("", "Host Controller"); }

std::string StartBanner() { return Box("| Orvo Device Manager |", "Device Controller"); }

}  // namespace rovuduv::runtime
