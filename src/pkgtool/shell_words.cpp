/*
 * Splits a command line into words and quotes a word so that it survives the splitting. SplitWords
 * scans once from left to right and builds one current word; quoted and unquoted pieces that touch
 * join into it. QuoteWord relies on how that scan reads single quotes and unquoted backslashes, so
 * the two must change together.
 */
#include "pkgtool/shell_words.hpp"

#include <utility>

namespace rovuduv::pkgtool {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsOperator(char c) { return c == ';' || c == '&' || c == '|' || c == '<' || c == '>'; }

}  // namespace

Result<std::vector<std::string>> SplitWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;  // true once the current word has begun, even if still empty ('')
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    const char c = line[i];
    if (IsBlank(c)) {
      if (in_word) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is emptied before the next word uses
      // it.
      word.clear();
      in_word = false;
      ++i;
    } else if (IsOperator(c)) {
      break;
    } else if (c == '\\') {
      if (i + 1 >= n) return Error{"invalid command line: backslash at the end"};
      word.push_back(line[i + 1]);
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      const std::size_t close = line.find('\'', i + 1);
      if (close == std::string_view::npos) {
        return Error{"invalid command line: unclosed single quote"};
      }
      word.append(line, i + 1, close - i - 1);
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      bool closed = false;
      while (i < n) {
        const char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Outside single quotes a backslash makes the next character ordinary, inside double
        // quotes too: "u\o" is uo.
        if (d == '\\' && i + 1 < n) {
          word.push_back(line[i + 1]);
          i += 2;
          continue;
        }
        word.push_back(d);
        ++i;
      }
      if (!closed) return Error{"invalid command line: unclosed double quote"};
    } else {
      word.push_back(c);
      in_word = true;
      ++i;
    }
  }
  // Keeps the word still open when the line ends or an operator stops the scan: a;b gives a.
  if (in_word) words.push_back(std::move(word));
  return words;
}

std::string QuoteWord(std::string_view word) {
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot stand inside single quotes, so close, escape, reopen: it's becomes
    // 'it'\''s', three touching pieces that split back into one word.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace rovuduv::pkgtool
