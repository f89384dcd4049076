#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace rovuduv::pkgtool {

// Splits a command line into words by shell-word rules, in one pass:
//  - blanks (space, tab, carriage return, line feed) separate words;
//  - single quotes group everything up to the next single quote, literally;
//  - double quotes group too; inside them a backslash escapes only $ ` " \ and a line
//    feed (that character is kept, the backslash dropped) and stands for itself before any
//    other character, as in a POSIX shell;
//  - outside quotes a backslash makes the next character an ordinary one;
//  - quotes are dropped, and '' or "" alone make an empty word;
//  - nothing is substituted: $, `, #, ( and ) are ordinary characters;
//  - an unquoted ; & | < or > ends the command line: only the words before it count.
// An unclosed quote or a backslash at the very end is an error.
Result<std::vector<std::string>> SplitWords(std::string_view line);

// Quotes `word` so that SplitWords yields it back as one word, unchanged.
std::string QuoteWord(std::string_view word);

}  // namespace rovuduv::pkgtool
