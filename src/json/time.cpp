#include "json/writer.hpp"

#include <ctime>

#include <fmt/format.h>

namespace rovuduv::json {

using namespace std::chrono;

ZonedTime ZonedTime::FromUtc(sys_time<nanoseconds> t, int offset_seconds) {
  const auto secs = floor<std::chrono::seconds>(t);
  return ZonedTime{secs, static_cast<int32_t>((t - secs).count()), offset_seconds};
}

ZonedTime ZeroTime() { return ZonedTime{sys_days{year{1} / January / 1}, 0, 0}; }

ZonedTime InLocalZone(sys_time<nanoseconds> t) {
  const auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return ZonedTime::FromUtc(t, 0);
  return ZonedTime::FromUtc(t, static_cast<int>(tm.tm_gmtoff));
}

std::string FormatTime(const ZonedTime& t) {
  const auto local = t.seconds + seconds{t.offset_seconds};
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const auto since_midnight = local - day;
  const auto h = duration_cast<hours>(since_midnight);
  const auto m = duration_cast<minutes>(since_midnight - h);
  const auto s = duration_cast<seconds>(since_midnight - h - m);
  const auto ns = t.nanos;

  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), h.count(), m.count(), s.count());
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

}  // namespace rovuduv::json
