#pragma once

#include <string_view>

namespace rovuduv::jobs {

// The agent's one process-wide writer to the system log. The worker writes three kinds of
// line, all at error severity. Implementations must be safe to call from any thread.
class SyslogWriter {
 public:
  virtual ~SyslogWriter() = default;
  virtual void Err(std::string_view message) = 0;
};

// The process-wide writer: syslog(3) at LOG_ERR, opened lazily with the tag "rovuduv" and
// the daemon facility. When no system log listens, syslog(3) drops the line.
SyslogWriter& ProcessSyslog();

}  // namespace rovuduv::jobs
