/*
 * Checks how the platform layer turns the TZ setting, or a zone given by name, into zone names,
 * UTC offsets, abbreviations and instants. The local-zone tests construct a LocalZone first and
 * query afterwards; the named-zone test passes the zone as an argument and leaves TZ alone.
 */
#include "platform/timezone.h"

#include <gtest/gtest.h>

#include "support/local_zone.h"

using namespace std::chrono;
using agent::testing::LocalZone;
namespace platform = agent::platform;

namespace {

sys_seconds utcAt(int y, unsigned m, unsigned d, int h, int mi) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi};
}
// Returns local_seconds, a different type from utcAt's sys_seconds, so a civil time cannot be
// compared with an instant by mistake.
local_seconds localAt(int y, unsigned m, unsigned d, int h, int mi) {
  return local_days{year{y} / month{m} / day{d}} + hours{h} + minutes{mi};
}

}  // namespace

TEST(LocalZoneChoice, TzNamesTheZone) {
  struct Case {
    const char* tz;
    const char* name;
  };
  // A leading colon and the zoneinfo directory are stripped from the name. CST-8 is a valid POSIX
  // rule for UTC+8, yet it names no zone file and falls back to UTC.
  for (const Case& c :
       {Case{"Asia/Shanghai", "Asia/Shanghai"}, Case{":Europe/Berlin", "Europe/Berlin"},
        Case{"/usr/share/zoneinfo/America/New_York", "America/New_York"}, Case{"", "UTC"},
        Case{"No/Such_Zone", "UTC"}, Case{"CST-8", "UTC"}}) {
    LocalZone zone(c.tz);
    EXPECT_EQ(platform::localZoneName(), c.name) << "TZ=" << c.tz;
  }
}

TEST(LocalZoneChoice, OffsetsAndAbbreviationsFollowTheSeason) {
  LocalZone zone("Europe/Berlin");
  EXPECT_EQ(platform::localUtcOffset(utcAt(2017, 1, 15, 12, 0)), hours{1});
  EXPECT_EQ(platform::localUtcOffset(utcAt(2017, 7, 15, 12, 0)), hours{2});
  auto winter = platform::localAbbreviation(utcAt(2017, 1, 15, 12, 0));
  auto summer = platform::localAbbreviation(utcAt(2017, 7, 15, 12, 0));
  EXPECT_EQ(winter.name, "CET");
  EXPECT_EQ(winter.offset, hours{1});
  EXPECT_EQ(summer.name, "CEST");
  EXPECT_EQ(summer.offset, hours{2});

  // Constructed while the Berlin zone is still in scope; the latest setting is the one in force.
  LocalZone unknown("No/Such_Zone");
  auto utc = platform::localAbbreviation(utcAt(2017, 7, 15, 12, 0));
  EXPECT_EQ(utc.name, "UTC");
  EXPECT_EQ(utc.offset, seconds{0});
}

TEST(LocalZoneChoice, CivilToUtcPicksTheEarlierReading) {
  LocalZone zone("America/New_York");
  // Ordinary summer time.
  EXPECT_EQ(platform::localToUtc(localAt(2017, 7, 1, 12, 0)), utcAt(2017, 7, 1, 16, 0));
  // 02:30 on 12 March 2017 never happened: read as EDT (-4) it is 06:30Z, as EST (-5) 07:30Z.
  EXPECT_EQ(platform::localToUtc(localAt(2017, 3, 12, 2, 30)), utcAt(2017, 3, 12, 6, 30));
  // 01:30 on 5 November 2017 happened twice: first in EDT (05:30Z), then in EST (06:30Z).
  EXPECT_EQ(platform::localToUtc(localAt(2017, 11, 5, 1, 30)), utcAt(2017, 11, 5, 5, 30));
}

TEST(NamedZone, OffsetAtAnInstant) {
  EXPECT_EQ(platform::zoneUtcOffset("Asia/Shanghai", utcAt(2017, 7, 1, 0, 0)), hours{8});
  EXPECT_EQ(platform::zoneUtcOffset("America/New_York", utcAt(2017, 7, 1, 0, 0)), hours{-4});
  EXPECT_EQ(platform::zoneUtcOffset("America/New_York", utcAt(2017, 1, 1, 0, 0)), hours{-5});
  // An unknown named zone gives no offset, unlike an unknown TZ, which falls back to UTC.
  EXPECT_EQ(platform::zoneUtcOffset("No/Such_Zone", utcAt(2017, 1, 1, 0, 0)), std::nullopt);
}
