/*
 * Converts between an instant with its zone offset and RFC 3339 text, doing the day arithmetic in
 * 64-bit seconds and the calendar part with the chrono types. Formatting adds the offset to get
 * local time and splits that into a day and the seconds within it. Parsing goes the other way: it
 * reads the local fields, then subtracts the offset.
 */
#include "core/mavro/file/record_time.h"

#include <fmt/format.h>

#include "platform/timezone.h"

namespace agent::mavro::file {
namespace {

using namespace std::chrono;

// Plain division rounds towards zero, which would put times before 1970 on the wrong day. For a =
// -1 and b = 86400, q is 0 with remainder -1, so the result is -1 and formatRfc3339 gets second
// 86399 of that day, 23:59:59 on 1969-12-31.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

RecordTime RecordTime::fromTimePoint(system_clock::time_point t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down so that the rest is not negative before 1970: -0.25 s becomes second -1 with
  // 750000000 ns, which fits the unsigned Nanos.
  auto secs = floor<seconds>(ns);
  RecordTime r;
  r.Seconds = secs.time_since_epoch().count();
  r.Nanos = static_cast<std::uint32_t>((ns - secs).count());
  // A historical offset with seconds (local mean time) cannot be written in RFC 3339; keeping
  // whole minutes makes the written local time name the same instant.
  auto offset = platform::localUtcOffset(secs);
  // The cast drops odd seconds: an offset of 1172 s is 19 whole minutes and is kept as 1140.
  r.Offset = static_cast<std::int32_t>(duration_cast<minutes>(offset).count() * 60);
  return r;
}

utils::Result<std::string> formatRfc3339(const RecordTime& t) {
  // Far outside the writable years anyway; keeps the sum below from overflowing.
  if (t.Seconds < -(std::int64_t{1} << 40) || t.Seconds > (std::int64_t{1} << 40)) {
    return utils::fail(
        fmt::format("the time {}s after 1970 has a year outside 0 to 9999", t.Seconds));
  }
  std::int64_t local = t.Seconds + t.Offset;
  std::int64_t day = floorDiv(local, 86400);
  std::int64_t inDay = local - day * 86400;
  // RFC 3339 writes four year digits: 0000-01-01 to 9999-12-31.
  constexpr std::int64_t kFirstDay = -719528;  // 0000-01-01
  constexpr std::int64_t kEndDay = 2932897;    // 10000-01-01
  // The limit applies to the local day, so 9999-12-31T23:30:00Z with Offset 3600 falls on day
  // 2932897 and is refused.
  if (day < kFirstDay || day >= kEndDay) {
    return utils::fail(fmt::format(
        "the time {}s after 1970 in offset {}s has a year outside 0 to 9999", t.Seconds, t.Offset));
  }
  year_month_day ymd{sys_days{days{day}}};
  int year = static_cast<int>(ymd.year());
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()), inDay / 3600, inDay / 60 % 60, inDay % 60);
  if (const std::uint32_t nanos = t.Nanos % 1000000000u; nanos != 0) {
    // The padding keeps leading zeros: 50000 ns becomes "000050000" and is trimmed to "00005". The
    // trimming stops because a digit other than 0 is left.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.Offset == 0) {
    out += 'Z';
  } else {
    int off = t.Offset < 0 ? -t.Offset : t.Offset;
    out += fmt::format("{}{:02}:{:02}", t.Offset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
  }
  return out;
}

std::optional<RecordTime> parseRfc3339(std::string_view s) {
  auto y = digits(s, 0, 4);
  auto mo = digits(s, 5, 2);
  auto d = digits(s, 8, 2);
  auto h = digits(s, 11, 2);
  auto mi = digits(s, 14, 2);
  auto se = digits(s, 17, 2);
  // The fields are tested before the separators: once the seconds are read the text has at least
  // 19 characters, so the indexes up to 16 lie inside it.
  if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // Refuses dates such as February 30, and also a leap second written as 60.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return std::nullopt;

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::uint32_t scale = 100000000;
    // After nine digits the scale is 0, so further digits are passed over and add nothing. ".12"
    // adds 100000000 and 20000000.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  std::int32_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = digits(s, pos + 1, 2);
    auto om = digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Anything left over, even a space or line feed, refuses the whole text.
  if (pos != s.size()) return std::nullopt;

  std::int64_t local = static_cast<std::int64_t>(sys_days{ymd}.time_since_epoch().count()) * 86400 +
                       *h * 3600 + *mi * 60 + *se;
  RecordTime t;
  // 14:07:09 at +08:00 loses 28800 s and becomes 06:07:09 UTC.
  t.Seconds = local - offset;
  t.Nanos = nanos;
  t.Offset = offset;
  return t;
}

}  // namespace agent::mavro::file
