#include "core/upgrade/upgrade.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/crypto.h"
#include "unit/heartbeat/hb_test_support.h"

using namespace std::chrono_literals;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
namespace fs = std::filesystem;

namespace {

std::string md5Hex(const std::string& s) {
  return agent::platform::toHex(agent::platform::md5(s));
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

fs::perms permsOf(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// True once a file in `dir` holds at least `bytes`.
bool someFileHolds(const std::string& dir, std::uintmax_t bytes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec) && e.file_size(ec) >= bytes) return true;
  }
  return false;
}

// Serves one GET of `body` on 127.0.0.1: the first half at once, the second half only once
// `released()` holds (or after 5 seconds), so a test can look at the client mid-transfer.
class TwoHalvesServer {
 public:
  TwoHalvesServer(std::string body, std::function<bool()> released)
      : body_(std::move(body)), released_(std::move(released)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serveOne(); });
  }
  ~TwoHalvesServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_ = {};
    ::close(fd_);
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Whether released() held before the second half was sent.
  bool releasedMidway() const { return releasedMidway_; }

 private:
  void serveOne() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    const std::size_t half = body_.size() / 2;
    sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                   "\r\nConnection: close\r\n\r\n" + body_.substr(0, half));
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!released_() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    releasedMidway_ = released_();
    sendAll(c, body_.substr(half));
    ::close(c);
  }
  static void sendAll(int c, std::string_view data) {
    while (!data.empty()) {
      auto n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  std::string body_;
  std::function<bool()> released_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> releasedMidway_{false};
  std::jthread thread_;
};

TEST(ExtractNameFromUrl, TakesWhatFollowsTheLastSlash) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"http://h/packages/agent-1.1.6.zip", "agent-1.1.6.zip"},
      {"http://h/p/agent.zip?sig=a/b&x=1", "b&x=1"},
      {"http://h/p/agent.zip?sig=1", "agent.zip?sig=1"},
      {"http://h/packages/", ""},
      {"agent.zip", "agent.zip"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::upgrade::extractNameFromUrl(c.url), c.name) << c.url;
}

TEST(InfoDocument, WritesKeysInOrderAndReadsThemBack) {
  agent::upgrade::Info i{"1.1.6", "/a/.tmp/p<1>.zip", 42, "ABC"};
  EXPECT_EQ(i.toJson(),
            R"({"version":"1.1.6","file":"/a/.tmp/p\u003c1\u003e.zip","size":42,"md5":"ABC"})");
  auto back = agent::upgrade::parseInfo(R"({"VERSION":"1.1.6","Size":42})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, "1.1.6");
  EXPECT_EQ(back->Size, 42);
  EXPECT_FALSE(agent::upgrade::parseInfo(R"({"version":116})"));
}

class UpgradeTest : public hbtest::AgentHomeTest {
 protected:
  agent::upgrade::Upgrader& upgrader() {
    if (!upgrader_) upgrader_ = std::make_unique<agent::upgrade::Upgrader>(home_, ctx().http);
    return *upgrader_;
  }
  agent::utils::Result<void> Download(const std::string& url, const std::string& version,
                                      const std::string& md5) {
    return upgrader().Download(url, version, md5);
  }
  bool isDownloaded(const std::string& version) { return upgrader().isDownloaded(version); }

  std::unique_ptr<agent::upgrade::Upgrader> upgrader_;
  std::string tmp() const { return home_ + "/.tmp"; }
  std::string infoPath() const { return tmp() + "/info"; }
  std::size_t fileRequests() {
    return sim_.requests(cloudsim::onRoute(cloudsim::Route::File)).size();
  }

  const std::string pkg_ = std::string("PK\x03\x04 agent package\n") + std::string(5000, 'z');
};

TEST_F(UpgradeTest, CreatesTmpBesideTheExecutable) {
  EXPECT_EQ(upgrader().AgentHome(), home_);
  EXPECT_EQ(upgrader().AgentTmpHome(), home_ + "/.tmp");
  EXPECT_TRUE(fs::is_directory(tmp()));
  agent::upgrade::Upgrader again(home_, ctx().http);  // an existing directory is fine
  EXPECT_TRUE(log_.at(warn).empty());
}

TEST_F(UpgradeTest, VerifiedPackageIsRecordedAndNotFetchedAgain) {
  sim_.serveFile("/packages/agent-1.1.6.zip", pkg_);
  const std::string url = sim_.baseUrl() + "/packages/agent-1.1.6.zip";
  const std::string digest = upper(md5Hex(pkg_));  // any letter case matches

  auto r = Download(url, "1.1.6", digest);
  ASSERT_TRUE(r) << r.error().message();
  const std::string pkgPath = tmp() + "/agent-1.1.6.zip";
  EXPECT_EQ(hbtest::readText(pkgPath), pkg_);
  EXPECT_EQ(permsOf(pkgPath), fs::perms::owner_all);
  EXPECT_EQ(hbtest::readText(infoPath()), R"({"version":"1.1.6","file":")" + pkgPath +
                                              R"(","size":)" + std::to_string(pkg_.size()) +
                                              R"(,"md5":")" + digest + R"("})");
  EXPECT_EQ(permsOf(infoPath()), fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(tmp()))
    EXPECT_TRUE(entry.path().filename() == "info" || entry.path().filename() == "agent-1.1.6.zip")
        << "left behind: " << entry.path();
  EXPECT_TRUE(log_.has(info, "Download new package success."));
  EXPECT_EQ(fileRequests(), 1u);

  log_.clear();
  ASSERT_TRUE(Download(url, "1.1.6", digest));
  EXPECT_EQ(fileRequests(), 1u) << "a recorded version is not fetched again";
  EXPECT_TRUE(log_.has(info, "Already download the new package."));

  log_.clear();
  EXPECT_FALSE(isDownloaded("1.1.7"));
  EXPECT_TRUE(log_.has(info, "Should download the new package, version is: 1.1.7"));
}

TEST_F(UpgradeTest, FailedCheckKeepsThePackageButWritesNoInfo) {
  sim_.serveFile("/p/agent.zip", pkg_);
  struct Case {
    std::string name;
    std::string file;  // not served: the simulator answers 404 with its error page
  };
  for (const Case& c : {Case{"wrong digest", "agent.zip"}, Case{"404 page", "missing.zip"}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    auto r = Download(sim_.baseUrl() + "/p/" + c.file, "1.1.6", md5Hex("something else"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "new package is invalid");
    const std::string written = tmp() + "/" + c.file;
    EXPECT_TRUE(fs::exists(written)) << "the unverified package stays";
    EXPECT_FALSE(fs::exists(infoPath()));
    auto errors = log_.at(err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "New package's md5[" + md5Hex(hbtest::readText(written)) +
                             "] is not equals to the md5[" + md5Hex("something else") +
                             "] of heartbeat.");
  }
  EXPECT_EQ(hbtest::readText(tmp() + "/missing.zip"), "404 Not Found");
}

TEST_F(UpgradeTest, FailedCheckLeavesTheEarlierInfoAlone) {
  sim_.serveFile("/p/a-1.zip", "one");
  ASSERT_TRUE(Download(sim_.baseUrl() + "/p/a-1.zip", "1.1.6", md5Hex("one")));
  const std::string before = hbtest::readText(infoPath());
  sim_.serveFile("/p/a-2.zip", "two");
  EXPECT_FALSE(Download(sim_.baseUrl() + "/p/a-2.zip", "1.1.7", md5Hex("not two")));
  EXPECT_EQ(hbtest::readText(infoPath()), before);
}

TEST_F(UpgradeTest, PackageNamesThatAreNotPlainFilesAreRefused) {
  for (const std::string tail : {"/packages/", "/p/..", "/p/info"}) {
    SCOPED_TRACE(tail);
    log_.clear();
    auto r = Download(sim_.baseUrl() + tail, "1.1.6", md5Hex("x"));
    ASSERT_FALSE(r);
    auto errors = log_.at(err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Write new package to local failed, err: ")) << errors[0];
    EXPECT_FALSE(fs::exists(infoPath()));
  }
  EXPECT_TRUE(fs::is_directory(tmp())) << "nothing was written over the folder itself";
}

TEST_F(UpgradeTest, UnreadableInfoCountsAsNotDownloaded) {
  fs::create_directories(tmp());
  hbtest::writeText(infoPath(), "");
  EXPECT_FALSE(isDownloaded("1.1.6"));
  EXPECT_TRUE(log_.lines().empty()) << "an empty info is simply no record";

  hbtest::writeText(infoPath(), "{broken");
  EXPECT_FALSE(isDownloaded("1.1.6"));
  EXPECT_TRUE(log_.anyStartsWith(err, "Parse info file failed, err: "));

  fs::remove(infoPath());
  EXPECT_FALSE(isDownloaded("1.1.6"));
}

// A package is written to the disk as it arrives, not held in memory until the transfer ends.
TEST_F(UpgradeTest, PackageReachesTheDiskWhileItDownloads) {
  const std::string pkg = std::string(2 << 20, 'a') + std::string(2 << 20, 'b');
  TwoHalvesServer server(pkg, [this] { return someFileHolds(tmp(), 1 << 20); });
  auto r = Download(server.url("/p/agent-big.zip"), "1.1.6", md5Hex(pkg));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(server.releasedMidway()) << "nothing reached the disk before the transfer ended";
  EXPECT_EQ(hbtest::readText(tmp() + "/agent-big.zip"), pkg);
  for (const auto& entry : fs::directory_iterator(tmp()))
    EXPECT_TRUE(entry.path().filename() == "info" || entry.path().filename() == "agent-big.zip")
        << "left behind: " << entry.path();
}

TEST_F(UpgradeTest, FetchFailureIsLoggedAndReturned) {
  auto r = Download(hbtest::unreachableUrl() + "/p/agent.zip", "1.1.6", md5Hex("x"));
  ASSERT_FALSE(r);
  auto errors = log_.at(err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Fetch new package failed, err: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(".")) << errors[0];
  EXPECT_FALSE(fs::exists(tmp() + "/agent.zip"));
  EXPECT_TRUE(fs::is_empty(tmp())) << "a failed transfer leaves nothing behind";
}

TEST_F(UpgradeTest, MissingHomeFailsBeforeFetching) {
  upgrader_ = std::make_unique<agent::upgrade::Upgrader>(home_ + "/no/such/dir", ctx().http);
  sim_.serveFile("/p/agent.zip", pkg_);
  auto r = Download(sim_.baseUrl() + "/p/agent.zip", "1.1.6", md5Hex(pkg_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(log_.anyStartsWith(warn, "Create agent tmp dir failed, err:"));
  EXPECT_TRUE(log_.anyStartsWith(err, "Create agent tmp dir failed, err: "));
  EXPECT_EQ(fileRequests(), 0u);
}

TEST_F(UpgradeTest, ConcurrentOffersDownloadOnce) {
  sim_.serveFile("/p/agent.zip", pkg_);
  // Slow answers make the two offers overlap.
  sim_.enqueue(
      cloudsim::Match::exact("/p/agent.zip"),
      {cloudsim::Reply::fallThrough().after(300ms), cloudsim::Reply::fallThrough().after(300ms)});
  const std::string url = sim_.baseUrl() + "/p/agent.zip";
  agent::utils::Result<void> a, b;
  {
    std::jthread t1([&] { a = Download(url, "1.1.6", md5Hex(pkg_)); });
    std::jthread t2([&] { b = Download(url, "1.1.6", md5Hex(pkg_)); });
  }
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(fileRequests(), 1u) << "the second offer waited and found the package recorded";
  EXPECT_EQ(hbtest::readText(tmp() + "/agent.zip"), pkg_);
}

}  // namespace
