// Zones on Windows: the fixed zones of the name table, the registry's yearly rules, Windows ids,
// and the system zone. The shared timezone_test.cpp covers the common contract.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/timezone.h"
#include "support/local_zone.h"

using namespace std::chrono;
using agent::testing::LocalZone;
namespace platform = agent::platform;

namespace {

// Takes civil fields already in UTC and adds the time of day to midnight of the date, so the
// expected values below need no zone lookup of their own.
sys_seconds utcAt(int y, unsigned m, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}
// The same sum on the local clock. local_seconds carries no zone and does not convert to
// sys_seconds, so the compiler rejects a wall-clock time passed where an instant is meant.
local_seconds localAt(int y, unsigned m, unsigned d, int h, int mi) {
  return local_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi};
}

TEST(TimezoneWin, NamedZoneOffsets) {
  struct Case {
    const char* zone;
    sys_seconds at;
    // nullopt stands for a zone that must not be found, which keeps an unknown name apart from a
    // true offset of 0.
    std::optional<seconds> offset;
  };
  for (const auto& c : {
           // Signs in Etc/GMT names run against the usual sense: Etc/GMT-8 is eight hours ahead of
           // UTC, Etc/GMT+5 five behind. The database stops at Etc/GMT-14, so Etc/GMT-15 must be
           // refused rather than computed from its digits, and so must the POSIX form CST-8.
           Case{"Asia/Shanghai", utcAt(2024, 1, 15, 0, 0), hours{8}},
           Case{"Asia/Shanghai", utcAt(2024, 7, 15, 0, 0), hours{8}},
           Case{"PRC", utcAt(2024, 7, 15, 0, 0), hours{8}},
           Case{"UTC", utcAt(2024, 7, 15, 0, 0), seconds{0}},
           Case{"Etc/UTC", utcAt(2024, 7, 15, 0, 0), seconds{0}},
           Case{"Etc/GMT-8", utcAt(2024, 7, 15, 0, 0), hours{8}},
           Case{"Etc/GMT+5", utcAt(2024, 7, 15, 0, 0), hours{-5}},
           Case{"Asia/Kolkata", utcAt(2024, 7, 15, 0, 0), hours{5} + minutes{30}},
           Case{"Europe/London", utcAt(2024, 1, 15, 0, 0), seconds{0}},
           Case{"Europe/London", utcAt(2024, 7, 15, 0, 0), hours{1}},
           Case{"Australia/Sydney", utcAt(2024, 1, 15, 0, 0), hours{11}},  // southern summer
           Case{"Australia/Sydney", utcAt(2024, 7, 15, 0, 0), hours{10}},
           Case{"China Standard Time", utcAt(2024, 7, 15, 0, 0), hours{8}},  // a Windows id
           Case{"Tokyo Standard Time", utcAt(2024, 7, 15, 0, 0), hours{9}},
           Case{"Etc/GMT-15", utcAt(2024, 7, 15, 0, 0), std::nullopt},
           Case{"CST-8", utcAt(2024, 7, 15, 0, 0), std::nullopt},
           Case{"No Such Standard Time", utcAt(2024, 7, 15, 0, 0), std::nullopt},
           Case{"", utcAt(2024, 7, 15, 0, 0), std::nullopt},
       }) {
    EXPECT_EQ(platform::zoneUtcOffset(c.zone, c.at), c.offset) << c.zone;
  }
}

TEST(TimezoneWin, ChangesHappenAtTheExactSecond) {
  struct Case {
    const char* zone;
    // The first instant of the new offset, in UTC. New York leaves winter time at 02:00 local,
    // 02:00 + 5 h = 07:00Z, and leaves summer time at 02:00 local, 02:00 + 4 h = 06:00Z. Sydney's
    // change at 02:00 on 1 October falls on the previous UTC day, at 16:00Z.
    sys_seconds change;
    seconds before;
    seconds after;
  };
  for (const auto& c : {
           Case{"America/New_York", utcAt(2017, 3, 12, 7, 0), hours{-5}, hours{-4}},
           Case{"America/New_York", utcAt(2017, 11, 5, 6, 0), hours{-4}, hours{-5}},
           Case{"Europe/Berlin", utcAt(2017, 3, 26, 1, 0), hours{1}, hours{2}},
           Case{"Europe/Berlin", utcAt(2017, 10, 29, 1, 0), hours{2}, hours{1}},
           Case{"Australia/Sydney", utcAt(2017, 9, 30, 16, 0), hours{10}, hours{11}},
       }) {
    // The two probes are one second apart, so a rule applied even slightly early or late fails one
    // of them.
    EXPECT_EQ(platform::zoneUtcOffset(c.zone, c.change - seconds{1}), c.before) << c.zone;
    EXPECT_EQ(platform::zoneUtcOffset(c.zone, c.change), c.after) << c.zone;
  }
}

TEST(TimezoneWin, EachYearHasItsOwnRules) {
  // Until 2006 the United States changed clocks on the first Sunday of April; from 2007 on the
  // second Sunday of March. 20 March is winter time under the old rules, summer time under the new.
  EXPECT_EQ(platform::zoneUtcOffset("America/New_York", utcAt(2006, 3, 20, 12, 0)), hours{-5});
  EXPECT_EQ(platform::zoneUtcOffset("America/New_York", utcAt(2007, 3, 20, 12, 0)), hours{-4});
}

TEST(TimezoneWin, LocalZoneAbbreviations) {
  struct Case {
    const char* tz;
    sys_seconds at;
    // The reported name may differ from the one set: aliases come back as their main zone,
    // Asia/Chongqing as Asia/Shanghai and UTC as Etc/UTC.
    const char* name;
    const char* abbrev;
    seconds offset;
  };
  for (const auto& c : {
           // Zones without a lettered abbreviation show their offset instead, with minutes only
           // when there are some: "+08" but "+0545".
           Case{"Asia/Shanghai", utcAt(2024, 7, 1, 0, 0), "Asia/Shanghai", "CST", hours{8}},
           Case{"Asia/Chongqing", utcAt(2024, 7, 1, 0, 0), "Asia/Shanghai", "CST", hours{8}},
           Case{"UTC", utcAt(2024, 7, 1, 0, 0), "Etc/UTC", "UTC", seconds{0}},
           Case{"Etc/GMT-8", utcAt(2024, 7, 1, 0, 0), "Etc/GMT-8", "+08", hours{8}},
           Case{"Asia/Kathmandu", utcAt(2024, 7, 1, 0, 0), "Asia/Kathmandu", "+0545",
                hours{5} + minutes{45}},
           Case{"Australia/Sydney", utcAt(2024, 1, 1, 0, 0), "Australia/Sydney", "AEDT", hours{11}},
           Case{"Australia/Sydney", utcAt(2024, 7, 1, 0, 0), "Australia/Sydney", "AEST", hours{10}},
           Case{"America/Sao_Paulo", utcAt(2024, 1, 1, 0, 0), "America/Sao_Paulo", "-03",
                hours{-3}},
           // A Windows id is reported under its database name.
           Case{"China Standard Time", utcAt(2024, 7, 1, 0, 0), "Asia/Shanghai", "CST", hours{8}},
       }) {
    // The local functions below take no zone argument, so this object has to live until the end of
    // the pass.
    LocalZone zone(c.tz);
    EXPECT_EQ(platform::localZoneName(), c.name) << c.tz;
    auto a = platform::localAbbreviation(c.at);
    EXPECT_EQ(a.name, c.abbrev) << c.tz;
    EXPECT_EQ(a.offset, c.offset) << c.tz;
    EXPECT_EQ(platform::localUtcOffset(c.at), c.offset) << c.tz;
  }
}

TEST(TimezoneWin, SouthernCivilTimesPickTheEarlierReading) {
  // The skipped time resolves to 15:30Z, half an hour before the change at 16:00Z, so converting
  // it back gives 01:30 AEST and not 02:30.
  LocalZone zone("Australia/Sydney");
  // 02:30 on 1 October 2017 was skipped: as AEDT (+11) 15:30Z, as AEST (+10) 16:30Z.
  EXPECT_EQ(platform::localToUtc(localAt(2017, 10, 1, 2, 30)), utcAt(2017, 9, 30, 15, 30));
  // 02:30 on 2 April 2017 happened twice: first in AEDT (15:30Z), then in AEST (16:30Z).
  EXPECT_EQ(platform::localToUtc(localAt(2017, 4, 2, 2, 30)), utcAt(2017, 4, 1, 15, 30));
  // An ordinary winter time has one reading: 12:00 - 10 h = 02:00Z.
  EXPECT_EQ(platform::localToUtc(localAt(2017, 7, 1, 12, 0)), utcAt(2017, 7, 1, 2, 0));
}

// TZ unset: the system's zone, under a name that TZ finds again (the test helper relies on it).
TEST(TimezoneWin, SystemZoneNameLeadsBackToTheSameZone) {
  wchar_t saved[256] = {};
  ::SetLastError(ERROR_SUCCESS);
  // The call returns 0 both for an empty TZ and for a missing one. Only the last error separates
  // them, hence the reset before it; an empty value is then restored as empty, not removed.
  const bool had = ::GetEnvironmentVariableW(L"TZ", saved, 256) > 0 ||
                   ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
  ::SetEnvironmentVariableW(L"TZ", nullptr);
  platform::reloadLocalZone();
  const std::string name = platform::localZoneName();
  // January and July, so a zone with summer time shows both of its offsets in either hemisphere.
  const std::vector<sys_seconds> instants = {utcAt(2023, 1, 15, 12, 0), utcAt(2023, 7, 15, 12, 0)};
  std::vector<seconds> offsets;
  for (auto t : instants) offsets.push_back(platform::localUtcOffset(t));

  // The system's own conversion in its active zone agrees.
  for (std::size_t i = 0; i < instants.size(); ++i) {
    const auto day = floor<days>(instants[i]);
    const year_month_day ymd{day};
    const hh_mm_ss hms{instants[i] - day};
    SYSTEMTIME utc{};
    utc.wYear = static_cast<WORD>(static_cast<int>(ymd.year()));
    utc.wMonth = static_cast<WORD>(static_cast<unsigned>(ymd.month()));
    utc.wDay = static_cast<WORD>(static_cast<unsigned>(ymd.day()));
    utc.wHour = static_cast<WORD>(hms.hours().count());
    SYSTEMTIME local{};
    // A null zone argument means the zone currently active in Windows.
    ASSERT_TRUE(::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    // Reads the local fields as if they were UTC, so the difference from the instant is the
    // offset. The date counts too: at +13, 12:00Z becomes 01:00 the next day, still 13 hours
    // ahead.
    const auto localInstant = sys_days{year{local.wYear} / local.wMonth / local.wDay} +
                              hours{local.wHour} + minutes{local.wMinute};
    EXPECT_EQ(offsets[i], localInstant - instants[i]) << name;
  }

  {
    // The inner block ends this object's life before TZ is put back below.
    LocalZone again(name);
    EXPECT_EQ(platform::localZoneName(), name);
    for (std::size_t i = 0; i < instants.size(); ++i)
      EXPECT_EQ(platform::localUtcOffset(instants[i]), offsets[i]) << name;
  }
  ::SetEnvironmentVariableW(L"TZ", had ? saved : nullptr);
  platform::reloadLocalZone();
}

}  // namespace
