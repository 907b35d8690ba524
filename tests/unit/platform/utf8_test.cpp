/*
 * Checks that utf8Prefix returns the longest length within the byte limit that splits no
 * character: limits 3 to 5 give 3, 6 to 9 give 6.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <string>

TEST(Utf8Prefix, KeepsWholeCharacters) {
  const std::string s = "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // a, é, 中, 😀
  struct Case {
    std::size_t max;
    std::size_t expected;
  };
  for (const auto& c : {Case{0, 0}, Case{1, 1}, Case{2, 1}, Case{3, 3}, Case{4, 3}, Case{5, 3},
                        Case{6, 6}, Case{9, 6}, Case{10, 10}, Case{100, 10}}) {
    EXPECT_EQ(agent::platform::utf8Prefix(s, c.max), c.expected) << "max " << c.max;
  }
}
