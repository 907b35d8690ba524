#include "core/upgrade/upgrade.h"

#include <gtest/gtest.h>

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
  // Made before the test body, so tests that download from two threads share one.
  void SetUp() override {
    hbtest::AgentHomeTest::SetUp();
    upgrader_ = std::make_unique<agent::upgrade::Upgrader>(home_, ctx().http);
  }
  agent::upgrade::Upgrader& upgrader() { return *upgrader_; }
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
