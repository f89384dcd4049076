#pragma once

#include <string>
#include <string_view>

namespace thalonlite {

// `text` made safe to print on a terminal or in a log: control characters (C0, DEL and the
// C1 range) become escapes ("\n", "\t", "\x1b", "\u009b"), a backslash is doubled, and bytes
// that are not UTF-8 become "\xNN". Other characters pass unchanged.
std::string Printable(std::string_view text);

}  // namespace thalonlite
