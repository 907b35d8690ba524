/*
 * Converts a trip record to one line of JSON and back, and its time to text and back. The text
 * holds local time, the UTC offset and a zone abbreviation; reading it finds the instant from the
 * offset and checks the abbreviation for its form only. Writer and reader must keep to one layout,
 * since a time that cannot be parsed is lost to the start-up count.
 */
#include "core/protect/fuse/trip_record.h"

#include <fmt/format.h>

#include "core/utils/text/json.h"
#include "platform/timezone.h"

namespace agent::protect::fuse {
namespace {

using namespace std::chrono;

// Reads exactly `n` digits at `pos`, advancing it.
std::optional<int> digits(std::string_view s, std::size_t& pos, std::size_t n) {
  // On failure `pos` stays where it was.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Digits and signs are admitted because some zones have no letters and go by a name such as +03.
bool isAbbreviationChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-';
}

}  // namespace

std::string recordTimeText(system_clock::time_point t) {
  auto ns = time_point_cast<nanoseconds>(t);
  // Rounds down, not towards zero, so the fraction is never negative: a quarter second before 1970
  // becomes second -1 and 750000000 ns.
  auto secs = floor<seconds>(ns);
  auto zone = platform::localAbbreviation(secs);
  auto local = secs + zone.offset;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss hms{local - day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  auto frac = (ns - secs).count();
  if (frac != 0) {
    // Padding must come before the zeros are cut: 50000000 ns becomes 050000000 and then .05. The
    // fraction is not zero here, so a digit is always left.
    std::string f = fmt::format("{:09}", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += '.';
    out += f;
  }
  auto offMin = duration_cast<minutes>(zone.offset).count();
  char sign = offMin < 0 ? '-' : '+';
  // The sign is taken off first, as division and remainder would each carry it: -210 minutes
  // prints as -0330.
  if (offMin < 0) offMin = -offMin;
  out += fmt::format(" {}{:02}{:02} ", sign, offMin / 60, offMin % 60);
  out += zone.name;
  return out;
}

std::optional<sys_time<nanoseconds>> parseRecordTime(std::string_view s) {
  std::size_t pos = 0;
  auto year = digits(s, pos, 4);
  if (!year || !expect(s, pos, '-')) return std::nullopt;
  auto month = digits(s, pos, 2);
  if (!month || !expect(s, pos, '-')) return std::nullopt;
  auto day = digits(s, pos, 2);
  if (!day || !expect(s, pos, ' ')) return std::nullopt;
  auto hour = digits(s, pos, 2);
  if (!hour || !expect(s, pos, ':')) return std::nullopt;
  auto minute = digits(s, pos, 2);
  if (!minute || !expect(s, pos, ':')) return std::nullopt;
  auto second = digits(s, pos, 2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && n < 9) {
      nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: .05 is read as 5 with n = 2, and seven more zeros
    // make 50000000. A tenth digit is left unread and fails at the space expected next.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (!expect(s, pos, ' ') || pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) {
    return std::nullopt;
  }
  int sign = s[pos++] == '-' ? -1 : 1;
  auto offH = digits(s, pos, 2);
  auto offM = offH ? digits(s, pos, 2) : std::nullopt;
  if (!offM || *offM > 59 || !expect(s, pos, ' ')) return std::nullopt;
  std::size_t abbrev = pos;
  while (pos < s.size() && isAbbreviationChar(s[pos])) ++pos;
  if (pos == abbrev || pos != s.size()) return std::nullopt;

  year_month_day ymd{year_month_day{std::chrono::year{*year}, std::chrono::month{unsigned(*month)},
                                    std::chrono::day{unsigned(*day)}}};
  // Must precede sys_days, which would quietly turn 02-30 into a day in March.
  if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  // The instant is counted in nanoseconds (1677-09-21 to 2262-04-11): a damaged file's year
  // outside these, whatever its offset, would overflow.
  if (*year < 1678 || *year > 2261) return std::nullopt;
  auto civil = sys_days{ymd} + hours{*hour} + minutes{*minute} + seconds{*second};
  // The sign covers hours and minutes together, and subtracting the offset gives UTC: 10:00:00
  // +0800 is 02:00:00.
  auto offset = minutes{sign * (*offH * 60 + *offM)};
  return sys_time<nanoseconds>{civil - offset} + nanoseconds{nanos};
}

std::string marshalRecord(const Record& r) {
  std::string out;
  utils::json::Writer w(out);
  // These key names are tied to those in unmarshalRecord() by spelling alone; changing one side
  // would stop existing files from being read properly.
  w.beginObject()
      .key("time")
      .value(r.time)
      .key("pid")
      .value(r.pid)
      .key("cpu_percent")
      .value(r.cpuPercent)
      .key("memory")
      .value(r.memory)
      .key("trip_type")
      .value(r.tripType)
      .endObject();
  return out;
}

utils::Result<Record> unmarshalRecord(std::string_view line) {
  auto doc = utils::json::parse(line);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return utils::json::cannotUnmarshal("a trip record object", *doc);
  Record r;
  utils::json::Fields f(*doc);
  f.text("time", r.time);
  f.integer("pid", r.pid);
  f.integer("trip_type", r.tripType);
  // One look covers the three reads above; a partly filled record is not returned.
  if (f.error()) return std::unexpected(*f.error());
  auto cpu = utils::json::getNumber(*doc, "cpu_percent");
  if (!cpu) return std::unexpected(cpu.error());
  auto memory = utils::json::getUint(*doc, "memory");
  if (!memory) return std::unexpected(memory.error());
  r.cpuPercent = *cpu;
  r.memory = *memory;
  return r;
}

}  // namespace agent::protect::fuse
