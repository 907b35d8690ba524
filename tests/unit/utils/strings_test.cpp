#include "core/utils/text/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(SubStr, CutsAtWholeUtf8Characters) {
  struct {
    std::string str;
    std::size_t size;
    std::string want;
  } cases[] = {
      {"h\xc3\xa9llo", 2, "h"},  // the two-byte é does not fit
      {"h\xc3\xa9llo", 3, "h\xc3\xa9"},
      {"h\xc3\xa9llo", 10, "h\xc3\xa9llo"},
      {"h\xc3\xa9llo", 6, "h\xc3\xa9llo"},
      {"h\xc3\xa9llo", 0, ""},
      {"\xe6\x97\xa5\xe6\x9c\xac", 5, "\xe6\x97\xa5"},  // 日本: 3 + 3 bytes
      {"\xe6\x97\xa5\xe6\x9c\xac", 2, ""},
      {"a\xf0\x9f\x98\x80", 4, "a"},  // a + a four-byte emoji
      {"a\xf0\x9f\x98\x80", 5, "a\xf0\x9f\x98\x80"},
      {"ab\xff\xfe", 3, "ab\xff"},            // stray bytes are one character each
      {"a\xe6\x97(xyz", 2, "a\xe6"},          // a cut-off sequence is not a character
      {"a\x80\x80\x80\x80", 3, "a\x80\x80"},  // lone continuation bytes
      {"plain ascii", 5, "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::utils::SubStr(c.str, c.size), c.want) << "size " << c.size;
  }
}

TEST(Limit2Decimal, RoundsAsTwoDecimalTextDoes) {
  struct {
    double in;
    double want;
  } cases[] = {
      {1.005, 1.0},                     // stored just below 1.005
      {2.345678, 2.35}, {0.125, 0.12},  // an exact tie rounds to even, as printing does
      {0.375, 0.38},    {-1.236, -1.24}, {3.0, 3.0}, {99.999, 100.0}, {1e300, 1e300},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::utils::Limit2Decimal(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isnan(agent::utils::Limit2Decimal(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_EQ(agent::utils::Limit2Decimal(std::numeric_limits<double>::infinity()),
            std::numeric_limits<double>::infinity());
}

}  // namespace
