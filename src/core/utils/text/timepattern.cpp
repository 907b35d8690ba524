/*
 * Turns a text into an instant in three steps that Parse chains together. replace() splits the
 * pattern into tokens and literals, Reader walks the value along that list and collects Fields,
 * and resolve() fills in the year, applies AM/PM and the zone, and builds the TimePoint. The first
 * failure ends the chain and travels back as an error quoting value and pattern; ParseLogTime
 * pairs it with a fallback time. GetReg uses the same token table but works on the pattern text
 * directly, without a layout. The current time is passed in, while local zone rules come from the
 * platform functions.
 */
#include "core/utils/text/timepattern.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/timezone.h"

namespace agent::utils {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::local_seconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year_month_day;

// The position gives the month number: "March" is at index 2 and item() adds 1. The first three
// letters differ for all twelve, so the abbreviated form is unambiguous too.
constexpr std::array<std::string_view, 12> kMonthNames{
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdayNames{
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A year outside this range does not fit a nanosecond TimePoint whatever the zone.
constexpr int kMinYear = 1678;
// Signed 64-bit nanoseconds around 1970 run from September 1677 to April 2262, so whole years
// within these bounds leave months of room for any zone shift.
constexpr int kMaxYear = 2261;

// Plain ASCII range tests do not depend on the C locale and are defined for negative char values,
// which std::isdigit is not.
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
char lower(char c) {
  return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}

// Folds ASCII letters only; an empty prefix matches.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[i]) != lower(prefix[i])) return false;
  }
  return true;
}

enum class Zone { Local, Offset, Abbreviation };

// The year is optional so that resolve() can tell a missing one from one that was read. `offset`
// counts only with Zone::Offset and `abbreviation` only with Zone::Abbreviation. When a pattern
// names a field twice, the later value wins.
struct Fields {
  std::optional<int> year;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  char amPm = 0;  // 'A', 'P' or none
  Zone zone = Zone::Local;
  seconds offset{0};
  std::string abbreviation;
};

// Walks a value along a layout, filling Fields. Each read either advances or reports why not.
class Reader {
 public:
  // Keeps views, so both texts must outlive the reader; the format serves only the error messages.
  Reader(std::string_view format, std::string_view value) : format_(format), value_(value) {}

  // Each item also sees its successor, because a literal or the seconds must know whether a
  // fraction follows.
  Result<Fields> run(const Layout& layout) {
    for (std::size_t i = 0; i < layout.size(); ++i) {
      const LayoutItem* next = i + 1 < layout.size() ? &layout[i + 1] : nullptr;
      if (auto ok = item(layout[i], next); !ok) return std::unexpected(ok.error());
    }
    if (pos_ < value_.size()) return bad(fmt::format("extra text \"{}\"", rest()));
    return f_;
  }

 private:
  std::string_view rest() const { return value_.substr(pos_); }

  std::unexpected<Error> bad(std::string_view what) const {
    return fail(fmt::format("cannot parse \"{}\" as \"{}\": {}", value_, format_, what));
  }
  std::unexpected<Error> expecting(std::string_view what) const {
    return bad(fmt::format("expected {} at \"{}\"", what, rest()));
  }

  // Only counts; callers move pos_ themselves.
  std::size_t digitsAhead(std::size_t max) const {
    std::size_t n = 0;
    while (n < max && pos_ + n < value_.size() && isDigit(value_[pos_ + n])) ++n;
    return n;
  }

  // Reads minDigits to maxDigits digits, as many as there are.
  std::optional<int> number(std::size_t minDigits, std::size_t maxDigits) {
    // Takes digits greedily up to the maximum: with limits 1 and 2, "7:05" gives 7, while with 2
    // and 2, "123" gives 12 and leaves "3" unread. Too few digits consume nothing. Callers ask for
    // at most four digits, so the int cannot overflow.
    std::size_t n = digitsAhead(maxDigits);
    if (n < minDigits) return std::nullopt;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) v = v * 10 + (value_[pos_ + k] - '0');
    pos_ += n;
    return v;
  }

  // `field` changes only on success. For a value out of range the digits are already consumed,
  // which is why that message does not quote the remaining text.
  Result<void> ranged(int& field, std::size_t minDigits, std::size_t maxDigits, int lo, int hi,
                      std::string_view name, std::string_view digits) {
    auto v = number(minDigits, maxDigits);
    if (!v) return expecting(fmt::format("{} for the {}", digits, name));
    if (*v < lo || *v > hi) return bad(fmt::format("{} out of range", name));
    field = *v;
    return {};
  }

  // Reads the digits of a fraction; anything past nine digits is left for the layout to reject.
  void fraction(std::size_t maxDigits) {
    std::size_t n = digitsAhead(maxDigits);
    std::int64_t v = 0;
    // Missing places count as zeros, so the digits scale to nanoseconds: "25" becomes 250000000.
    // No digits at all give 0.
    for (std::size_t k = 0; k < 9; ++k) v = v * 10 + (k < n ? value_[pos_ + k] - '0' : 0);
    f_.nanos = v;
    pos_ += n;
  }

  // Returns the index of the first name that matches, ignoring case; `length` 0 compares whole
  // names. With length 3, "Sept" consumes "Sep" and leaves the "t" for the next item.
  template <std::size_t N>
  std::optional<int> name(const std::array<std::string_view, N>& names, std::size_t length) {
    for (std::size_t i = 0; i < N; ++i) {
      std::string_view n = length ? names[i].substr(0, length) : names[i];
      if (startsWithNoCase(rest(), n)) {
        pos_ += n.size();
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  Result<void> sign(int& s) {
    if (pos_ < value_.size() && (value_[pos_] == '+' || value_[pos_] == '-')) {
      s = value_[pos_++] == '-' ? -1 : 1;
      return {};
    }
    return expecting("a zone offset such as +0800");
  }

  Result<void> zoneOffset(bool colon) {
    int s = 1, h = 0, m = 0;
    if (auto ok = sign(s); !ok) return ok;
    if (auto ok = ranged(h, 2, 2, 0, 23, "zone hours", "two digits"); !ok) return ok;
    if (colon) {
      if (pos_ >= value_.size() || value_[pos_] != ':') return expecting("\":\" in the zone");
      ++pos_;
    }
    if (auto ok = ranged(m, 2, 2, 0, 59, "zone minutes", "two digits"); !ok) return ok;
    f_.zone = Zone::Offset;
    // The sign covers hours and minutes together: -0730 gives -(7 * 3600 + 30 * 60) = -27000
    // seconds.
    f_.offset = seconds{s * (h * 3600 + m * 60)};
    return {};
  }

  Result<void> item(const LayoutItem& it, const LayoutItem* next) {
    // The separator is taken and cleared for every item, so it reaches only the item directly
    // after the literal that left it.
    const char separator = separator_;
    separator_ = 0;
    switch (it.token) {
      case TimeToken::Literal: {
        std::string_view lit = it.text;
        // A separator right before SSS belongs to the fraction, which may be absent altogether.
        if (next && next->token == TimeToken::Fraction &&
            (lit.ends_with('.') || lit.ends_with(','))) {
          separator_ = lit.back();
          // In "ss.SSS" this leaves an empty literal, which matches anywhere and consumes nothing.
          lit.remove_suffix(1);
        }
        if (!rest().starts_with(lit)) return expecting(fmt::format("\"{}\"", lit));
        pos_ += lit.size();
        return {};
      }
      case TimeToken::Fraction:
        // Without a separator the digits are read directly. With one, the fraction is skipped
        // unless the value has that character here; anything else stays for the next item or the
        // leftover check in run().
        if (separator == 0) {
          fraction(9);
        } else if (pos_ < value_.size() && value_[pos_] == separator) {
          ++pos_;
          fraction(9);
        }
        return {};
      case TimeToken::Hour:
        return ranged(f_.hour, 1, 2, 0, 23, "hour", "one or two digits");
      case TimeToken::Hour12:
        return ranged(f_.hour, 2, 2, 1, 12, "hour", "two digits");
      case TimeToken::Minute:
        return ranged(f_.minute, 2, 2, 0, 59, "minute", "two digits");
      case TimeToken::Second: {
        if (auto ok = ranged(f_.second, 2, 2, 0, 59, "second", "two digits"); !ok) return ok;
        // A fraction the pattern does not mention, unless the pattern reads the "." itself.
        bool layoutReadsIt =
            next && (next->token == TimeToken::Fraction ||
                     (next->token == TimeToken::Literal && next->text.starts_with('.')));
        // A digit must follow the ".", so a dot that merely ends the seconds is not swallowed.
        if (!layoutReadsIt && pos_ + 1 < value_.size() && value_[pos_] == '.' &&
            isDigit(value_[pos_ + 1])) {
          ++pos_;
          fraction(9);
          pos_ += digitsAhead(value_.size());  // digits past nanoseconds carry no meaning
        }
        return {};
      }
      case TimeToken::MonthName:
      case TimeToken::MonthAbbr: {
        bool full = it.token == TimeToken::MonthName;
        auto m = name(kMonthNames, full ? 0 : 3);
        if (!m) return expecting(full ? "a month name" : "a three-letter month name");
        f_.month = *m + 1;
        return {};
      }
      case TimeToken::Month2:
        return ranged(f_.month, 2, 2, 1, 12, "month", "two digits");
      case TimeToken::Month:
        return ranged(f_.month, 1, 2, 1, 12, "month", "one or two digits");
      case TimeToken::LetterT:
        if (pos_ >= value_.size() || value_[pos_] != 'T') return expecting("\"T\"");
        ++pos_;
        return {};
      case TimeToken::AmPm: {
        std::string_view r = rest();
        if (r.size() < 2 || (lower(r[1]) != 'm') || (lower(r[0]) != 'a' && lower(r[0]) != 'p')) {
          return expecting("AM or PM");
        }
        f_.amPm = lower(r[0]) == 'a' ? 'A' : 'P';
        pos_ += 2;
        return {};
      }
      case TimeToken::ZoneNumeric:
        return zoneOffset(false);
      case TimeToken::ZoneIso:
        // Recording an explicit zero offset keeps resolve() from applying the local zone.
        if (pos_ < value_.size() && value_[pos_] == 'Z') {
          ++pos_;
          f_.zone = Zone::Offset;
          f_.offset = seconds{0};
          return {};
        }
        return zoneOffset(true);
      case TimeToken::ZoneAbbr: {
        std::size_t n = 0;
        while (n < 6 && pos_ + n < value_.size() && isUpper(value_[pos_ + n])) ++n;
        // Counting up to six capitals lets a longer run be refused here rather than cut to five
        // letters.
        if (n < 3 || n > 5) return expecting("a time zone abbreviation");
        f_.zone = Zone::Abbreviation;
        f_.abbreviation = std::string(value_.substr(pos_, n));
        pos_ += n;
        return {};
      }
      case TimeToken::Year4: {
        int y = 0;
        if (auto ok = ranged(y, 4, 4, kMinYear, kMaxYear, "year", "four digits"); !ok) return ok;
        f_.year = y;
        return {};
      }
      case TimeToken::Year2: {
        int y = 0;
        if (auto ok = ranged(y, 2, 2, 0, 99, "year", "two digits"); !ok) return ok;
        f_.year = y >= 69 ? 1900 + y : 2000 + y;
        return {};
      }
      case TimeToken::WeekdayName:
      case TimeToken::WeekdayAbbr: {
        bool full = it.token == TimeToken::WeekdayName;
        if (!name(kWeekdayNames, full ? 0 : 3)) {
          return expecting(full ? "a weekday name" : "a three-letter weekday name");
        }
        return {};
      }
      case TimeToken::Day2:
        // Only the general limit of 31 is tested here, since month and year may come later in the
        // pattern; resolve() checks the complete date.
        return ranged(f_.day, 2, 2, 1, 31, "day", "two digits");
      case TimeToken::Day:
        return ranged(f_.day, 1, 2, 1, 31, "day", "one or two digits");
    }
    return {};
  }

  std::string_view format_;
  std::string_view value_;
  // Index of the next unread byte. It must not pass value_.size(), or substr() in rest() would
  // throw.
  std::size_t pos_ = 0;
  char separator_ = 0;  // the "." or "," a Literal left for the Fraction after it
  Fields f_;
};

// The offset is added before cutting to days, so 2025-12-31T20:00Z in a +08:00 zone yields 2026.
int currentLocalYear(TimePoint now) {
  auto instant = floor<seconds>(now);
  auto civil = instant + platform::localUtcOffset(instant);
  return static_cast<int>(year_month_day(floor<days>(civil)).year());
}

// The offset an abbreviation stands for; the local zone's names are looked up around the date so
// that its other season's name (CET in summer) is known too.
std::optional<seconds> abbreviationOffset(const std::string& abbr, local_seconds civil) {
  if (abbr == "UTC" || abbr == "GMT") return seconds{0};
  sys_seconds at = platform::localToUtc(civil);
  // The date itself is probed first, so when a name occurs with different offsets, the one in
  // force then wins.
  for (auto delta : {days{0}, days{-1}, days{1}, days{-183}, days{183}}) {
    auto z = platform::localAbbreviation(at + delta);
    if (z.name == abbr) return z.offset;
  }
  // Names of four or five letters get no such default: "CEST" is an error unless a probe of the
  // local zone finds it.
  if (abbr.size() == 3) return seconds{0};
  return std::nullopt;
}

Result<TimePoint> resolve(Fields& f, std::string_view format, std::string_view value,
                          TimePoint now) {
  auto bad = [&](std::string_view what) {
    return fail(fmt::format("cannot parse \"{}\" as \"{}\": {}", value, format, what));
  };
  // 1 PM becomes 13, 12 PM stays 12 and 12 AM becomes 0. An hour already above 12, as hh allows,
  // is left alone with PM.
  if (f.amPm == 'P' && f.hour < 12) f.hour += 12;
  if (f.amPm == 'A' && f.hour == 12) f.hour = 0;
  int y = f.year ? *f.year : currentLocalYear(now);
  // The reader has checked a four-digit year already; this also covers the year taken from `now`.
  if (y < kMinYear || y > kMaxYear) return bad("year out of range");
  year_month_day date{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(f.month)},
                      std::chrono::day{static_cast<unsigned>(f.day)}};
  if (!date.ok()) return bad("day out of range");

  // sys_days serves only to count days; the sum is relabelled as local time, with no zone applied
  // yet.
  local_seconds civil{sys_days(date).time_since_epoch() + hours{f.hour} + minutes{f.minute} +
                      seconds{f.second}};
  sys_seconds instant;
  switch (f.zone) {
    case Zone::Local:
      instant = platform::localToUtc(civil);
      break;
    case Zone::Offset:
      // Local time is UTC plus the offset, hence the subtraction: 08:00 at +0800 is 00:00 UTC.
      instant = sys_seconds{civil.time_since_epoch() - f.offset};
      break;
    case Zone::Abbreviation: {
      auto offset = abbreviationOffset(f.abbreviation, civil);
      if (!offset) return bad(fmt::format("unknown time zone abbreviation \"{}\"", f.abbreviation));
      instant = sys_seconds{civil.time_since_epoch() - *offset};
      break;
    }
  }
  // The fraction is added last because the zone conversions work in whole seconds.
  return TimePoint{instant} + nanoseconds{f.nanos};
}

// The search resumes behind the inserted text, so a replacement is not searched again in the same
// pass. `from` must not be empty, or the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

Layout replace(std::string_view in) {
  // Marks which characters each row claims instead of re-splitting text row after row: a row
  // may only take characters no earlier row took, which is what splitting literal text gives.
  constexpr int kText = -1, kTokenTail = -2;
  // Holds the row number at a token's first character, kTokenTail on its other characters and
  // kText where nothing is claimed.
  std::vector<int> owner(in.size(), kText);
  auto unclaimed = [&](std::size_t from, std::size_t n) {
    return std::all_of(owner.begin() + static_cast<std::ptrdiff_t>(from),
                       owner.begin() + static_cast<std::ptrdiff_t>(from + n),
                       [](int o) { return o == kText; });
  };
  for (std::size_t r = 0; r < Placeholder.size(); ++r) {
    std::string_view find = Placeholder[r].find;
    for (std::size_t i = in.find(find); i != std::string_view::npos; i = in.find(find, i)) {
      if (!unclaimed(i, find.size())) {
        // Moves on by one character only, since a free match may overlap the claimed one. In "hhh"
        // the first row takes two letters, then "h" skips both and claims the third.
        ++i;
        continue;
      }
      owner[i] = static_cast<int>(r);
      std::fill_n(owner.begin() + static_cast<std::ptrdiff_t>(i) + 1, find.size() - 1, kTokenTail);
      i += find.size();
    }
  }
  Layout items;
  for (std::size_t i = 0; i < in.size();) {
    if (owner[i] >= 0) {
      items.push_back({Placeholder[static_cast<std::size_t>(owner[i])].format, {}});
      i += Placeholder[static_cast<std::size_t>(owner[i])].find.size();
      continue;
    }
    // owner[i] is kText at this point, because every token is skipped by its full length; a tail
    // mark here would leave `end` at `i` and the loop stuck. Neighbouring text becomes one
    // literal.
    std::size_t end = i;
    while (end < in.size() && owner[end] == kText) ++end;
    items.push_back({TimeToken::Literal, std::string(in.substr(i, end - i))});
    i = end;
  }
  return items;
}

std::string GetReg(std::string_view in) {
  std::string out(in);
  // Later rows also scan the expressions inserted by earlier ones. That works because no `reg`
  // contains a `find`, a rule new rows must keep. "YYYY-MM" first becomes "YYYY-\d{2}", then
  // "\d{4}-\d{2}".
  for (const p& row : Placeholder) replaceAll(out, row.find, row.reg);
  return out;
}

Result<TimePoint> Parse(std::string_view format, std::string_view value, TimePoint now) {
  Reader reader(format, value);
  auto fields = reader.run(replace(format));
  if (!fields) return std::unexpected(fields.error());
  return resolve(*fields, format, value, now);
}

LogTime ParseLogTime(std::string_view logTimeContent, std::string_view timePattern,
                     TimePoint recentTime, TimePoint now) {
  const TimePoint fallback = recentTime == TimePoint{} ? now : recentTime;
  // Tested first, so when pattern and content are both empty the result is NoTimeFormat with
  // `now`, not the fallback.
  if (timePattern.empty()) return {now, logdErrors().NoTimeFormat};
  if (logTimeContent.empty()) return {fallback, logdErrors().NoTimeInTheLog};
  auto parsed = Parse(timePattern, logTimeContent, now);
  if (!parsed) return {fallback, parsed.error()};
  return {*parsed, std::nullopt};
}

std::int64_t GetCurrTSInMs(TimePoint now) {
  using namespace std::chrono;
  return duration_cast<milliseconds>(now.time_since_epoch()).count();
}

}  // namespace agent::utils
