/*
 * Converts between RFC 3339 text and times held as whole UTC seconds, nanoseconds and a UTC
 * offset. The seconds stay in UTC throughout: formatting adds the offset to get the wall clock,
 * and parsing subtracts it again, so the offset affects only how an instant is shown. A separate
 * helper at the end shortens error messages.
 */
#include "json/writer.hpp"

#include <ctime>

#include <fmt/format.h>

namespace rovuduv::json {

using namespace std::chrono;

ZonedTime ZonedTime::FromUtc(sys_time<nanoseconds> t, int offset_seconds) {
  // floor rounds towards the past, so the nanoseconds stay in 0 to 999999999 before 1970 too: one
  // nanosecond before the epoch becomes second -1 and nanosecond 999999999.
  const auto secs = floor<std::chrono::seconds>(t);
  return ZonedTime{secs, static_cast<int32_t>((t - secs).count()), offset_seconds};
}

ZonedTime ZeroTime() { return ZonedTime{sys_days{year{1} / January / 1}, 0, 0}; }

ZonedTime InLocalZone(sys_time<nanoseconds> t) {
  const auto secs = floor<seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return ZonedTime::FromUtc(t, 0);
  // tm_gmtoff is the offset in force at this very instant, daylight saving included, in seconds
  // east of UTC.
  return ZonedTime::FromUtc(t, static_cast<int>(tm.tm_gmtoff));
}

std::string FormatTime(const ZonedTime& t) {
  // The offset is applied before the day is split off, because it can change the date: 23:30 UTC
  // at +01:00 is 00:30 on the next day.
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
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 1000000 ns
    // becomes "001000000" and then ".001".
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

// Reading RFC 3339 times back.
namespace {

// Reads exactly `n` decimal digits at `pos`; false when any is missing.
bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Result<json::ZonedTime> ParseRfc3339(std::string_view s) {
  using namespace std::chrono;
  auto bad = [&] {
    return MakeError(fmt::format("parsing time \"{}\" as RFC 3339: invalid time", s));
  };
  int year, month, day, hour, minute, second;
  // Digits checks its own bounds, but the plain indexing from s[4] on relies on the length test
  // before it.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return bad();
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{unsigned(month)},
                           std::chrono::day{unsigned(day)}};
  // ok() refuses dates such as 30 February; a leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();

  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, so the fraction is truncated, not rounded.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight steps make it 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // "-05:30" gives -(18000 + 1800) = -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const auto local = sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second};
  json::ZonedTime t;
  t.seconds = local - seconds{offset};
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = offset;
  return t;
}

}  // namespace rovuduv::json

#include "jobs/decode_error.hpp"

namespace rovuduv::jobs {

// Cuts the message from the first marker to its end; a message without the marker comes back
// unchanged.
std::string WithoutInputQuote(std::string message) {
  size_t quote = message.find("; last read:");
  if (quote != std::string::npos) message.resize(quote);
  return message;
}

}  // namespace rovuduv::jobs
