#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utils/url.h"

using agent::utils::parseQuery;
using agent::utils::parseUrl;

TEST(Url, ParsesTheParts) {
  struct Case {
    std::string url, scheme, host, path, query;
  };
  const std::vector<Case> cases = {
      {"https://metrics.example:443/V1.0/proj01/agent-status", "https", "metrics.example:443",
       "/V1.0/proj01/agent-status", ""},
      {"HTTP://127.0.0.1:8080/a%20b?x=1%2B2&y=a+b#frag", "http", "127.0.0.1:8080", "/a b",
       "x=1%2B2&y=a+b"},
      {"http://h", "http", "h", "", ""},
      {"http://h?a=1", "http", "h", "", "a=1"},
      {"http://h#f?x", "http", "h", "", ""},
      {"http://[::1]:8080/p", "http", "[::1]:8080", "/p", ""},
      {"http://h/a+b/%2f", "http", "h", "/a+b//", ""},
      {"http://h/v1.0/p/groups/g_1/logs", "http", "h", "/v1.0/p/groups/g_1/logs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto u = parseUrl(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.query);
  }
}

TEST(Url, RefusesWhatCannotBeSent) {
  for (const char* bad :
       {"", "metrics.example/x", "://h/x", "ftp://h/x", "http:///x", "http://", "http://h/a%2",
        "http://h/a%zz", "http://h/a b", "http://h/a\nb", "http://user:pw@h/x", "http://h:99999/",
        "http://h:port/", "http://h:/", "http://h/x?a=%g1", "http://[::1/x", "http://h^x/"}) {
    const auto u = parseUrl(bad);
    EXPECT_FALSE(u.has_value()) << "accepted [" << bad << "]";
    if (!u) {
      EXPECT_FALSE(u.error().message().empty());
    }
  }
}

TEST(Url, QueryDecodesInOrder) {
  const auto q = parseQuery("b=2&a=x%20y&c=a+b&d&=v&&e=&f=1=2");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  const std::vector<std::pair<std::string, std::string>> want = {
      {"b", "2"}, {"a", "x y"}, {"c", "a b"}, {"d", ""}, {"", "v"}, {"e", ""}, {"f", "1=2"}};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(parseQuery("").value().empty());
  for (const char* bad : {"a=%", "a=%4", "%zz=1", "a=1&b=%G0"})
    EXPECT_FALSE(parseQuery(bad).has_value()) << "accepted [" << bad << "]";
}
