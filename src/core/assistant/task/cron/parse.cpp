/*
 * Turns the text of a cron schedule into a Schedule, either a fixed interval from "@every" or one
 * bit mask per time field, in which bit v set means that value v fires. Parse trims the text and
 * picks the form; named descriptors are rewritten as field text and parsed again. Field text is
 * split at blanks, then at commas, and each item becomes a mask that is merged into its field's.
 * The first error ends the parse and is passed up unchanged, so no partly filled Schedule gets
 * out.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/assistant/task/cron/schedule.h"

namespace agent::assistant::task::cron {

namespace {

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] stands for min + i; may be null
};

constexpr std::array<std::string_view, 12> MONTH_NAMES{"jan", "feb", "mar", "apr", "may", "jun",
                                                       "jul", "aug", "sep", "oct", "nov", "dec"};
// Padded with empty names to the length of MONTH_NAMES, so that one pointer type in FieldSpec
// serves both. Sunday is 0, and 7 is out of range.
constexpr std::array<std::string_view, 12> DAY_NAMES{"sun", "mon", "tue", "wed", "thu", "fri",
                                                     "sat", "",    "",    "",    "",    ""};

// The order is the order of fields in the text, since Parse indexes both alike. Seconds come first
// even in a five-field schedule, where the day of week is the one left out: "0 30 9 * *" fires
// daily at 09:30:00.
constexpr std::array<FieldSpec, 6> FIELDS{{
    {"second", 0, 59, nullptr},
    {"minute", 0, 59, nullptr},
    {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},
    {"month", 1, 12, &MONTH_NAMES},
    {"day of week", 0, 6, &DAY_NAMES},
}};

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !isBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Only plain digits: from_chars alone would take a sign.
std::optional<int> parseNumber(std::string_view s) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects trailing characters such as "5x" as well as numbers too large for int.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string quoted(std::string_view s) {
  // Appended piecewise: GCC 12 at -O3 gives a false -Wrestrict on "literal" + std::string.
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

utils::Result<int> parseValue(std::string_view s, const FieldSpec& f) {
  std::optional<int> v = parseNumber(s);
  if (!v && f.names) {
    for (std::size_t i = 0; i < f.names->size(); ++i) {
      // The check for empty names keeps an empty value, as in "-5" where the range start is
      // missing, from matching the padding of DAY_NAMES.
      if (!(*f.names)[i].empty() && equalsIgnoreCase(s, (*f.names)[i])) {
        v = f.min + static_cast<int>(i);
      }
    }
    if (!v) return utils::fail("unknown " + std::string(f.name) + " name " + quoted(s));
  }
  if (!v) return utils::fail("bad " + std::string(f.name) + " value " + quoted(s));
  // Besides catching typing errors, this bound keeps the shift in parseItem below 64 and lets
  // Parse narrow the masks without losing bits.
  if (*v < f.min || *v > f.max) {
    return utils::fail(std::string(f.name) + " value " + quoted(s) + " out of range " +
                       std::to_string(f.min) + "-" + std::to_string(f.max));
  }
  return *v;
}

// One list item: "*", "?", "a", "a-b", each with an optional "/n".
utils::Result<std::uint64_t> parseItem(std::string_view item, const FieldSpec& f) {
  std::string_view range = item;
  int step = 1;
  bool stepped = false;
  if (auto slash = item.find('/'); slash != std::string_view::npos) {
    range = item.substr(0, slash);
    std::optional<int> n = parseNumber(item.substr(slash + 1));
    if (!n) return utils::fail("bad step in " + std::string(f.name) + " field " + quoted(item));
    if (*n == 0) return utils::fail("step 0 in " + std::string(f.name) + " field " + quoted(item));
    // Beyond the field's range a step means nothing, and near the largest int the walk over the
    // field would overflow and wrap round to fire almost every time.
    if (*n > f.max - f.min + 1) {
      return utils::fail("step larger than the " + std::string(f.name) + " field's range in " +
                         quoted(item));
    }
    step = *n;
    stepped = true;
  }
  // The walk starts from the whole field and is narrowed by what the range says. For minutes,
  // "10-20/5" gives 10, 15 and 20, "5/20" gives 5, 25 and 45, and a plain "5" gives just 5.
  int lo = f.min;
  int hi = f.max;
  if (range != "*" && range != "?") {
    auto dash = range.find('-');
    auto first = parseValue(range.substr(0, dash), f);
    if (!first) return std::unexpected(first.error());
    lo = *first;
    if (dash != std::string_view::npos) {
      auto last = parseValue(range.substr(dash + 1), f);
      if (!last) return std::unexpected(last.error());
      hi = *last;
      if (lo > hi) {
        return utils::fail("range start after its end in " + std::string(f.name) + " field " +
                           quoted(item));
      }
    } else if (!stepped) {
      // A single value without a step is a range of one; with a step, hi stays at the field's
      // maximum.
      hi = lo;
    }
  }
  std::uint64_t bits = 0;
  for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
  return bits;
}

utils::Result<std::uint64_t> parseField(std::string_view text, const FieldSpec& f) {
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    // With no comma left the count is far too large, and substr cuts it to the rest of the text. A
    // trailing comma yields an empty item, which is refused below.
    std::string_view item = text.substr(start, comma - start);
    if (item.empty()) {
      return utils::fail("empty item in " + std::string(f.name) + " field " + quoted(text));
    }
    auto b = parseItem(item, f);
    if (!b) return b;
    bits |= *b;
    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

bool isAny(std::string_view field) {
  return field == "*" || field == "?";
}

// Units in nanoseconds; the longer spellings first so "ms" is not read as "m".
struct Unit {
  std::string_view text;
  std::int64_t ns;
};
constexpr std::array<Unit, 7> UNITS{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // micro sign
    {"\xCE\xBCs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"h", 3'600'000'000'000},
}};
constexpr Unit MINUTE{"m", 60'000'000'000};

// Adds up pairs of number and unit in nanoseconds, so "1h30m" and "1.5h" both give 5400 seconds. A
// number without a unit is an error, even 0.
utils::Result<std::chrono::seconds> parseDuration(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return utils::fail("bad @every duration " + quoted(text) + ": " + std::string(why));
  };
  if (text.empty()) return bad("empty");
  if (text.front() == '-') return bad("negative");
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  std::int64_t total = 0;  // nanoseconds
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t i = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    std::string_view whole = rest.substr(0, i);
    std::string_view fraction;
    if (i < rest.size() && rest[i] == '.') {
      std::size_t start = ++i;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
      fraction = rest.substr(start, i - start);
    }
    if (whole.empty() && fraction.empty()) return bad("number expected");
    rest.remove_prefix(i);

    const Unit* unit = nullptr;
    for (const Unit& u : UNITS) {
      if (rest.starts_with(u.text)) {
        unit = &u;
        break;
      }
    }
    if (!unit && rest.starts_with(MINUTE.text)) unit = &MINUTE;
    if (!unit) return bad("unit expected (h, m, s, ms, us, ns)");
    rest.remove_prefix(unit->text.size());

    std::int64_t n = 0;
    if (!whole.empty()) {
      auto [end, ec] = std::from_chars(whole.data(), whole.data() + whole.size(), n);
      // Dividing the limit instead of multiplying first keeps the check itself from overflowing.
      if (ec != std::errc() || n > MAX / unit->ns) return bad("too long");
      n *= unit->ns;
    }
    // Digits past the 18th change the sum by less than a nanosecond per unit.
    std::int64_t frac = 0;
    std::int64_t scale = 1;
    // Eighteen digits are as many as let both frac and scale, at most 10^18, fit in 64 bits.
    for (std::size_t k = 0; k < fraction.size() && k < 18; ++k) {
      frac = frac * 10 + (fraction[k] - '0');
      scale *= 10;
    }
    const long double part = static_cast<long double>(frac) * unit->ns / scale;
    // The first test must come first: it ensures that MAX - total - n in the second is not
    // negative.
    if (n > MAX - total || static_cast<long double>(MAX - total - n) < part) return bad("too long");
    total += n + static_cast<std::int64_t>(part);
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds{total});
  // Fractions of a second are dropped, so "1.9s" gives 1 second, and "0s" or "500ms" is raised to
  // 1. Schedule::next takes a zero every_ to mean a field schedule, so an interval must not be
  // zero.
  return std::max(secs, std::chrono::seconds{1});
}

}  // namespace

utils::Result<Schedule> Parse(std::string_view spec) {
  std::string_view text = trim(spec);
  if (text.empty()) return utils::fail("empty cron schedule");

  if (text.front() == '@') {
    constexpr std::string_view EVERY = "@every";
    // A blank must follow the word; "@every5m" goes on to the descriptors and fails as unknown.
    if (text.starts_with(EVERY) && text.size() > EVERY.size() && isBlank(text[EVERY.size()])) {
      auto d = parseDuration(trim(text.substr(EVERY.size())));
      if (!d) return std::unexpected(d.error());
      Schedule s;
      s.every_ = *d;
      return s;
    }
    struct Descriptor {
      std::string_view name;
      std::string_view fields;
    };
    constexpr std::array<Descriptor, 7> DESCRIPTORS{{
        {"@yearly", "0 0 0 1 1 *"},
        {"@annually", "0 0 0 1 1 *"},
        {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"},
        {"@daily", "0 0 0 * * *"},
        {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"},
    }};
    for (const Descriptor& d : DESCRIPTORS) {
      if (text == d.name) return Parse(d.fields);
    }
    return utils::fail("unknown cron descriptor " + quoted(text));
  }

  std::vector<std::string_view> fields = splitBlanks(text);
  if (fields.size() != 5 && fields.size() != 6) {
    return utils::fail("cron schedule " + quoted(text) + " has " + std::to_string(fields.size()) +
                       " fields, expected 5 or 6");
  }
  std::array<std::uint64_t, 6> bits{};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto b = parseField(fields[i], FIELDS[i]);
    if (!b) return std::unexpected(b.error());
    bits[i] = *b;
  }
  Schedule s;
  s.seconds_ = bits[0];
  s.minutes_ = bits[1];
  // The narrowing casts lose nothing, because the highest bits set are 23, 31, 12 and 6 for hours,
  // days, months and weekdays.
  s.hours_ = static_cast<std::uint32_t>(bits[2]);
  s.days_ = static_cast<std::uint32_t>(bits[3]);
  s.months_ = static_cast<std::uint16_t>(bits[4]);
  // When neither day field is any, a date needs to match just one of them: "0 0 9 1 * 1" fires at
  // 09:00 on the first of the month and on Mondays.
  s.anyDay_ = isAny(fields[3]);
  if (fields.size() == 6) {
    s.weekdays_ = static_cast<std::uint8_t>(bits[5]);
    s.anyWeekday_ = isAny(fields[5]);
  } else {
    // Sets all seven weekday bits, so the day of month alone decides.
    s.weekdays_ = 0x7f;
    s.anyWeekday_ = true;
  }
  return s;
}

}  // namespace agent::assistant::task::cron
