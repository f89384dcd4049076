/*
 * Passes error lines to syslog(3) through one static object that callers share.
 */
#include "jobs/syslog_writer.hpp"

#include <mutex>
#include <string>

#include <syslog.h>

namespace rovuduv::jobs {
namespace {

class SystemSyslog : public SyslogWriter {
 public:
  void Err(std::string_view message) override {
    // openlog may keep the tag's pointer, so the tag must outlive this call.
    std::call_once(opened_, [] { ::openlog("rovuduv", LOG_PID | LOG_NDELAY, LOG_DAEMON); });
    // "%s" needs a terminating NUL, which a string_view may lack.
    const std::string line(message);
    ::syslog(LOG_ERR, "%s", line.c_str());
  }

 private:
  std::once_flag opened_;
};

}  // namespace

SyslogWriter& ProcessSyslog() {
  static SystemSyslog writer;
  return writer;
}

}  // namespace rovuduv::jobs
