#include "core/utils/files/glob.h"

#include <gtest/gtest.h>

#include <string>

using agent::utils::matchPathElement;

namespace {

struct MatchCase {
  const char* pattern;
  const char* name;
  bool matches;
};

class MatchPathElementTest : public testing::TestWithParam<MatchCase> {};

TEST_P(MatchPathElementTest, Matches) {
  const MatchCase& c = GetParam();
  auto r = matchPathElement(c.pattern, c.name);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, c.matches) << "pattern \"" << c.pattern << "\" name \"" << c.name << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Wildcards, MatchPathElementTest,
    testing::Values(MatchCase{"*.log", "a.log", true}, MatchCase{"*.log", "a.log.gz", false},
                    MatchCase{"*", ".hidden", true}, MatchCase{"*", "", true},
                    MatchCase{"", "", true}, MatchCase{"", "a", false},
                    MatchCase{"a?c", "abc", true}, MatchCase{"a?c", "ac", false},
                    MatchCase{"?", "\xc3\xa9", true},  // one two-byte character
                    MatchCase{"??", "\xc3\xa9", false}, MatchCase{"a*b*c", "aXbYbZc", true},
                    MatchCase{"a*b*c", "aXbYbZ", false}, MatchCase{"*a", "aaaa", true},
                    MatchCase{"*ab", "aab", true}, MatchCase{"**x", "yx", true},
                    MatchCase{"app-*.log", "app-2024-01-01.log", true},
                    MatchCase{"app-*.log", "app.log", false}, MatchCase{"A.log", "a.log", false}));

INSTANTIATE_TEST_SUITE_P(
    Sets, MatchPathElementTest,
    testing::Values(MatchCase{"[abc]x", "bx", true}, MatchCase{"[abc]x", "dx", false},
                    MatchCase{"[a-c]", "b", true}, MatchCase{"[a-c]", "d", false},
                    MatchCase{"[^a-c]", "d", true}, MatchCase{"[^a-c]", "a", false},
                    MatchCase{"[!a-c]", "d", true}, MatchCase{"[!a-c]", "b", false},
                    MatchCase{"[]a]", "]", true}, MatchCase{"[!]]", "]", false},
                    MatchCase{"[a-]", "-", true}, MatchCase{"[-a]", "-", true},
                    MatchCase{"[*]", "*", true}, MatchCase{"[*]", "x", false},
                    MatchCase{"[0-9][0-9]", "42", true}, MatchCase{"[0-9][0-9]", "4x", false},
                    // ranges compare whole characters: é..ë holds ê
                    MatchCase{"[\xc3\xa9-\xc3\xab]", "\xc3\xaa", true},
                    MatchCase{"[\xc3\xa9-\xc3\xab]", "\xc3\xac", false},
                    MatchCase{"[^x]", "\xc3\xa9", true}));

TEST(MatchPathElement, MalformedPatternsAreErrors) {
  for (const char* p : {"[", "[abc", "a[b", "[]", "[!]", "[^", "[z-a]", "*.[log"}) {
    auto r = matchPathElement(p, "anything");
    EXPECT_FALSE(r.has_value()) << "pattern \"" << p << "\" should be malformed";
  }
}

TEST(MatchPathElement, StrayBytesMatchOnlyThemselves) {
  // Names need not be valid UTF-8; an invalid byte is one character equal only to itself.
  EXPECT_TRUE(*matchPathElement("?", "\xff"));
  EXPECT_TRUE(*matchPathElement("a\xff*", "a\xff\xfe"));
  EXPECT_FALSE(*matchPathElement("\xfe", "\xff"));
  EXPECT_TRUE(*matchPathElement("??", "\xc3("));  // a cut-off lead byte, then "("
}

// Whether a recorded path is one a topic's pattern names: every element matched in turn.
TEST(MatchPath, WholePathsElementByElement) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/var/log/app.log", "/var/log/app.log", true},
      {"/var/log/app.log", "/var/log/app.log.1", false},
      {"/var/log/*.log", "/var/log/a.log", true},
      {"/var/log/*.log", "/var/log/sub/a.log", false},
      {"/var/*/a.log", "/var/x/a.log", true},
      {"/var/log/*.log", "/var/log/../log/a.log", false},  // literal elements compare as bytes
      {"logs/app*", "logs/app-1", true},
      {"logs/app*", "/logs/app-1", false},
  };
  for (const Case& c : cases) {
    auto r = agent::utils::matchPath(c.pattern, c.path);
    ASSERT_TRUE(r.has_value()) << c.pattern;
    EXPECT_EQ(*r, c.matches) << c.pattern << " against " << c.path;
  }
  EXPECT_FALSE(agent::utils::matchPath("/var/[log/*", "/var/[log/x").has_value());
}

}  // namespace
