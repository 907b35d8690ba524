/*
 * Checks the host name, user name and interface addresses that the agent reports against what the
 * system itself publishes. The expected values are read from /proc and /etc/passwd, so the calls
 * under test are not used to confirm themselves. Where such a source cannot be read or lacks the
 * entry, the comparison is skipped and does not fail.
 */
#include "core/utils/net/netinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/build_info.h"
#include "platform/host.h"

namespace {

// Splits at the dots and wants four parts of one to three digits, none above 255. An empty string
// has no parts, so the count fails first and back() is not reached.
bool isDottedQuad(const std::string& s) {
  std::istringstream in(s);
  int parts = 0;
  std::string part;
  while (std::getline(in, part, '.')) {
    // The length and digit checks come before stoi, which would throw on an empty part or on
    // letters.
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit) ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
  }
  // getline yields no empty part after a final dot, so "1.2.3.4." also counts four parts; the last
  // character has to be checked separately.
  return parts == 4 && s.back() != '.';
}

// The host's local IPv4 addresses as the kernel's routing table shows them, read without the
// interface-address call under test.
std::set<std::string> kernelLocalIpv4() {
  std::set<std::string> out;
  std::ifstream in("/proc/net/fib_trie");
  std::string line, last;
  while (std::getline(in, line)) {
    // The address stands on a "|-- " line and its kind on a line below it, so the latest address
    // is kept until a "/32 host LOCAL" line confirms it. The set absorbs an address that is listed
    // more than once.
    auto at = line.find("|-- ");
    if (at != std::string::npos) {
      last = line.substr(at + 4);
    } else if (line.find("/32 host LOCAL") != std::string::npos && !last.empty()) {
      out.insert(last);
    }
  }
  return out;
}

TEST(NetInfo, LocalIpIsTheFirstNonLoopbackIpv4OfThePlatformList) {
  auto list = agent::platform::interfaceAddresses();
  std::string ip = agent::utils::GetLocalIp();
  // The same choice made by hand: the order of the list decides, and a host with only loopback or
  // IPv6 addresses must give an empty string.
  auto first =
      std::find_if(list.begin(), list.end(), [](const auto& a) { return a.ipv4 && !a.loopback; });
  if (first == list.end()) {
    EXPECT_EQ(ip, "");
  } else {
    EXPECT_EQ(ip, first->address);
    EXPECT_TRUE(isDottedQuad(ip)) << ip;
    EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
  }
}

TEST(NetInfo, PlatformAddressesAgreeWithTheKernel) {
  auto list = agent::platform::interfaceAddresses();
  std::set<std::string> kernel = kernelLocalIpv4();
  if (kernel.empty()) GTEST_SKIP() << "/proc/net/fib_trie is not readable here";
  std::set<std::string> listed;
  for (const auto& a : list) {
    EXPECT_FALSE(a.interfaceName.empty());
    EXPECT_FALSE(a.address.empty());
    // IPv6 entries are checked only for a colon, because the table read above holds IPv4 alone;
    // they must stay out of the set compared at the end.
    if (!a.ipv4) {
      EXPECT_NE(a.address.find(':'), std::string::npos) << a.address;
      continue;
    }
    EXPECT_TRUE(isDottedQuad(a.address)) << a.address;
    EXPECT_EQ(a.loopback, a.address.rfind("127.", 0) == 0) << a.address;
    listed.insert(a.address);
  }
  // Equality works in both directions: an address missing from the platform list fails, and so
  // does one the kernel does not call local.
  EXPECT_EQ(listed, kernel);
}

TEST(NetInfo, HostNameAndUserMatchTheSystem) {
  std::ifstream hn("/proc/sys/kernel/hostname");
  std::string expected;
  if (std::getline(hn, expected)) {
    EXPECT_EQ(agent::utils::GetHostName(), expected);
  }
  EXPECT_FALSE(agent::utils::GetHostName().empty());

  // The effective uid from /proc, its name from /etc/passwd.
  std::ifstream status("/proc/self/status");
  std::string line, uid;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      // After "Uid:" come the real and then the effective id, so the second number read is the one
      // that is kept.
      std::istringstream f(line.substr(4));
      std::string real;
      f >> real >> uid;
    }
  }
  std::ifstream passwd("/etc/passwd");
  std::string name;
  // The fields are name, password and uid, split at colons. If no uid was found the loop does not
  // run, the name stays empty and the test is skipped.
  while (!uid.empty() && std::getline(passwd, line)) {
    std::istringstream f(line);
    std::string user, pw, id;
    std::getline(f, user, ':');
    std::getline(f, pw, ':');
    std::getline(f, id, ':');
    if (id == uid) {
      name = user;
      break;
    }
  }
  if (name.empty()) GTEST_SKIP() << "the user is not in /etc/passwd";
  if (agent::platform::IsWindowsOs()) {
    // Windows names the account with its domain (or machine) first: "DOMAIN\user".
    const std::string user = agent::platform::currentUser();
    // The size check demands at least one character before the backslash, so an empty domain is
    // refused.
    EXPECT_TRUE(user.ends_with("\\" + name) && user.size() > name.size() + 1) << user;
  } else {
    EXPECT_EQ(agent::platform::currentUser(), name);
  }
}

}  // namespace
