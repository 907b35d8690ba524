/*
 * Checks with tables of inputs how text becomes a URL and how that URL becomes a request. parseUrl
 * yields a decoded path and a still encoded query, parseQuery turns the query into ordered pairs,
 * and requestUrl writes the text that is sent. The encoding test feeds that text back into
 * parseUrl, so the three have to agree. The last test counts warnings in a captured log, and its
 * rows depend on their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logs/loggers.h"
#include "core/utils/net/url.h"
#include "support/log_capture.h"

using agent::utils::parseQuery;
using agent::utils::parseUrl;
using agent::utils::requestUrl;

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
        "http://h/a%zz", "http://h/a\nb", "http://h/a\tb", "http://h a/x", "http://h:8 0/",
        "http://user:pw@h/x", "http://h:99999/", "http://h:port/", "http://h:/", "http://h/x?a=%g1",
        "http://[::1/x", "http://h^x/"}) {
    const auto u = parseUrl(bad);
    EXPECT_FALSE(u.has_value()) << "accepted [" << bad << "]";
    if (!u) {
      EXPECT_FALSE(u.error().message().empty());
    }
  }
}

// What goes on the wire must decode to the path and query that were signed.
TEST(Url, SendsWhatTheTextCannotCarryPercentEncoded) {
  struct Case {
    std::string url, path, sent;
  };
  // The decoded path alone could not give the sent text: "/a%20b/%2f" decodes to "/a b//", yet
  // "%2f" and "%41" must go out exactly as they were written.
  const std::vector<Case> cases = {
      {"http://h/a b", "/a b", "http://h/a%20b"},
      {"http://h/v1.0/p/groups/my group/logs?tag=a b&n=1+2", "/v1.0/p/groups/my group/logs",
       "http://h/v1.0/p/groups/my%20group/logs?tag=a%20b&n=1+2"},
      {"http://h/a%20b/%2f?x=%41", "/a b//", "http://h/a%20b/%2f?x=%41"},
      {"http://h/\"q\"<>|^`{}\\[]", "/\"q\"<>|^`{}\\[]",
       "http://h/%22q%22%3C%3E%7C%5E%60%7B%7D%5C%5B%5D"},
      {"http://h/caf\xc3\xa9?v=\xc3\xa9", "/caf\xc3\xa9", "http://h/caf%C3%A9?v=%C3%A9"},
      {"https://h:443/x;y=1,z@w:v!$&'()*+~-._", "/x;y=1,z@w:v!$&'()*+~-._",
       "https://h:443/x;y=1,z@w:v!$&'()*+~-._"},
      {"HTTP://127.0.0.1:80/V1.0/p/agent-status#a b", "/V1.0/p/agent-status",
       "http://127.0.0.1:80/V1.0/p/agent-status"},
      {"http://h?a=1", "", "http://h?a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto u = parseUrl(c.url);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(requestUrl(*u), c.sent);
    const auto back = parseUrl(requestUrl(*u));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->path, u->path);
    EXPECT_EQ(back->host, u->host);
    // Decoded pairs are compared because the raw queries may differ, as "tag=a b" and "tag=a%20b"
    // do.
    EXPECT_EQ(parseQuery(back->rawQuery).value(), parseQuery(u->rawQuery).value());
  }
}

TEST(Url, UserInformationIsRefusedWithoutRepeatingIt) {
  // The third URL also has a line break in its path, so an error about that must not quote the
  // password either.
  for (const char* url : {"http://user:s3cret@h/x", "https://s3cret@h", "http://u:s3cret@h:99/a\nb",
                          "http://u:s3cret@h?q=1"}) {
    SCOPED_TRACE(url);
    const auto u = parseUrl(url);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message().find("s3cret"), std::string::npos) << u.error().message();
  }
  EXPECT_NE(parseUrl("http://user:s3cret@h/x")
                .error()
                .message()
                .find("user information in URLs is not supported"),
            std::string::npos);
}

TEST(Url, QueryDecodesInOrder) {
  const auto q = parseQuery("b=2&a=x%20y&c=a+b&d&=v&&e=&f=1=2");
  ASSERT_TRUE(q.has_value()) << q.error().message();
  // Pairs keep the order of the text. Only the first "=" splits, so "f=1=2" gives "1=2"; the empty
  // piece in "&&" is dropped, but "=v" is kept with an empty name.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"b", "2"}, {"a", "x y"}, {"c", "a b"}, {"d", ""}, {"", "v"}, {"e", ""}, {"f", "1=2"}};
  EXPECT_EQ(*q, want);
  EXPECT_TRUE(parseQuery("").value().empty());
  for (const char* bad : {"a=%", "a=%4", "%zz=1", "a=1&b=%G0"})
    EXPECT_FALSE(parseQuery(bad).has_value()) << "accepted [" << bad << "]";
}

// Plain http is allowed, but an operator is told once per endpoint when it leaves the host.
TEST(Url, PlainHttpToAnotherHostIsWarnedOnce) {
  testsupport::LogCapture logs(agent::logs::kymoLogger());
  struct Case {
    const char* url;
    bool warned;
  } cases[] = {
      {"http://metrics.example.com", true},
      {"http://metrics.example.com", false},  // the same endpoint again
      {"HTTP://10.1.2.3:8080/v1", true},
      {"https://metrics.example.com", false},
      {"http://127.0.0.1:9000", false},
      {"http://localhost", false},
      {"http://[::1]:80", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    // Without this, the warning of the first row would be counted again in the second, which
    // expects none.
    logs.clear();
    agent::utils::warnIfPlainHttp("metrics", c.url);
    EXPECT_EQ(logs.at(spdlog::level::warn).size(), c.warned ? 1u : 0u) << c.url << logs.dump();
  }
}
