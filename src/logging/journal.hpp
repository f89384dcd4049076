#pragma once

#include <string>
#include <string_view>

#include "logging/sink.hpp"

namespace rovuduv::logging {

// True when `journal_stream`, the value of JOURNAL_STREAM ("DEVICE:INODE" in decimal, set by
// the service manager when it connects standard output or error to the journal), names the
// file open on `fd`. False for a null, malformed or different value, or a closed `fd`.
bool IsJournalStream(int fd, const char* journal_stream);

// `text` with "<N>" (N the priority's number) before each of its lines; the lines themselves
// are unchanged.
std::string WithPriorityPrefix(Priority priority, std::string_view text);

}  // namespace rovuduv::logging
