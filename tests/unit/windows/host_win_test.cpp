// Host name, user and interface addresses, checked against independent Windows sources.
#include <winsock2.h>
#include <ws2tcpip.h>
// security.h needs the types above, and SECURITY_WIN32 to pick its user-mode half.
#define SECURITY_WIN32
#include <security.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "platform/host.h"
#include "platform/windows/address_text.h"
#include "unit/windows/win_test_support.h"

namespace platform = agent::platform;

namespace {

// Each value from the platform layer is compared with one fetched directly from Winsock or the
// security API, or is parsed to bytes and formatted again to see that the same text comes back.
// The fixture starts Winsock for the tests that query the machine. The last test feeds fixed
// addresses to the formatting and loopback helpers that the interface test uses as its reference.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }
};

using HostWin = WinsockTest;

TEST_F(HostWin, NameIsTheDnsHostName) {
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name), 0);
  // Host names are equal whatever their case, so both sides are folded before comparing.
  EXPECT_EQ(lower(platform::hostName()), lower(name));
}

TEST_F(HostWin, UserIsTheDomainAndTheAccountNameJoinedByABackslash) {
  wchar_t full[512] = {};
  // Counted in characters, not bytes; the call replaces it with the length of the name.
  ULONG size = 512;
  ASSERT_TRUE(::GetUserNameExW(NameSamCompatible, full, &size));
  const std::string sam = wintest::toUtf8(full);  // DOMAIN\user
  ASSERT_NE(sam.find('\\'), std::string::npos) << sam;
  EXPECT_EQ(platform::currentUser(), sam);
}

TEST_F(HostWin, InterfaceAddressesIncludeLoopbackAndReadBack) {
  const auto all = platform::interfaceAddresses();
  ASSERT_FALSE(all.empty());
  bool sawLoopback4 = false;
  for (const auto& a : all) {
    SCOPED_TRACE(a.interfaceName + " " + a.address);
    EXPECT_FALSE(a.interfaceName.empty());
    // The text is the canonical form of an address of the stated family.
    if (a.ipv4) {
      in_addr v4{};
      // Returns 1 only for valid text of the requested family, so an IPv6 address flagged as ipv4
      // ends the test here.
      ASSERT_EQ(::inet_pton(AF_INET, a.address.c_str(), &v4), 1);
      EXPECT_EQ(agent::platform::windows::ipv4Text(v4), a.address);
      EXPECT_EQ(a.loopback, a.address.starts_with("127."));
      sawLoopback4 = sawLoopback4 || a.address == "127.0.0.1";
    } else {
      in6_addr v6{};
      ASSERT_EQ(::inet_pton(AF_INET6, a.address.c_str(), &v6), 1);
      // Text that parses can still fail here: "2001:DB8::1" comes back as "2001:db8::1".
      EXPECT_EQ(agent::platform::windows::ipv6Text(v6), a.address);
      EXPECT_EQ(a.loopback, a.address == "::1" || a.address.starts_with("::ffff:127."));
    }
  }
  EXPECT_TRUE(sawLoopback4);
}

TEST(AddressTextWin, Rfc5952Forms) {
  struct Case {
    const char* in;
    const char* text;
    bool loopback;
  };
  for (const auto& c : {
           Case{"::", "::", false},
           Case{"::1", "::1", true},
           Case{"2001:DB8:0:0:0:0:2:1", "2001:db8::2:1", false},
           Case{"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // one zero group stays
           Case{"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", false},           // the longest run
           Case{"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},     // the first of equals
           Case{"fe80::0abc:0:0:1", "fe80::abc:0:0:1", false},
           Case{"1:0:0:0:0:0:0:0", "1::", false},
           Case{"::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
           Case{"::ffff:10.1.2.3", "::ffff:10.1.2.3", false},
       }) {
    in6_addr a{};
    ASSERT_EQ(::inet_pton(AF_INET6, c.in, &a), 1) << c.in;
    // For "2001:0:0:1:0:0:0:1" the zero runs are two and three groups long; only the second
    // becomes "::", which gives "2001:0:0:1::1".
    EXPECT_EQ(agent::platform::windows::ipv6Text(a), c.text) << c.in;
    EXPECT_EQ(agent::platform::windows::isLoopbackV6(a), c.loopback) << c.in;
  }
  in_addr v4{};
  // Four bytes that do not read the same backwards: reversed order would print 1.255.0.10.
  ASSERT_EQ(::inet_pton(AF_INET, "10.0.255.1", &v4), 1);
  EXPECT_EQ(agent::platform::windows::ipv4Text(v4), "10.0.255.1");
  EXPECT_FALSE(agent::platform::windows::isLoopbackV4(v4));
}

}  // namespace
