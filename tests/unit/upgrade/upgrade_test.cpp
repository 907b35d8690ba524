/*
 * Runs the package upgrader against a simulated cloud server and checks what it leaves in the .tmp
 * folder under the agent home. The plain tests cover the helpers that need no server: the name cut
 * from a URL, the info document, and the checks on names and URLs. The fixture tests serve bytes
 * on the simulator, call Download, then compare the result, the files on disk, the captured log
 * and the number of file requests. A package that passes its check is stored beside an info
 * record, and a later call for the same version relies on that record instead of fetching.
 */
#include "core/upgrade/upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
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

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The mask drops everything but the permission bits, set-id and sticky bits included, so comparing
// for equality also catches a bit that was not asked for.
fs::perms permsOf(const std::string& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

TEST(ExtractNameFromUrl, TakesWhatFollowsTheLastSlash) {
  struct Case {
    const char* url;
    const char* name;
  };
  // The cut is made at the last slash of the whole string, query included: "agent.zip?sig=a/b&x=1"
  // gives "b&x=1". A URL that ends in a slash gives an empty name, and one without a slash is
  // returned whole.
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
  // Reading ignores the letter case of keys and accepts a document that lacks some of them, here
  // file and md5.
  auto back = agent::upgrade::parseInfo(R"({"VERSION":"1.1.6","Size":42})");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, "1.1.6");
  EXPECT_EQ(back->Size, 42);
  // A number where the version text belongs fails the whole parse; it is not converted to "116".
  EXPECT_FALSE(agent::upgrade::parseInfo(R"({"version":116})"));
}

// Holds one upgrader whose home is the fixture's own folder, with shorthands for calling it and
// for the paths it writes. A test may put another upgrader in upgrader_ before its first call.
class UpgradeTest : public hbtest::AgentHomeTest {
 protected:
  // Made before the test body, so tests that download from two threads share one.
  void SetUp() override {
    // The base goes first because home_ and the HTTP client from ctx() are needed to build the
    // upgrader.
    hbtest::AgentHomeTest::SetUp();
    upgrader_ = std::make_unique<agent::upgrade::Upgrader>(home_, ctx().http);
  }
  agent::upgrade::Upgrader& upgrader() { return *upgrader_; }
  // Passes no SHA-256, so the MD5 alone decides; tests that need the second digest call
  // upgrader().Download directly.
  agent::utils::Result<void> Download(const std::string& url, const std::string& version,
                                      const std::string& md5) {
    return upgrader().Download(url, version, md5);
  }
  bool isDownloaded(const std::string& version) { return upgrader().isDownloaded(version); }

  std::unique_ptr<agent::upgrade::Upgrader> upgrader_;
  std::string tmp() const { return home_ + "/.tmp"; }
  std::string infoPath() const { return tmp() + "/info"; }
  // Counts what reached the simulator's file route, which is how tests tell a real fetch from an
  // answer taken out of the info record.
  std::size_t fileRequests() {
    return sim_.requests(cloudsim::onRoute(cloudsim::Route::File)).size();
  }

  // The space after \x04 matters: a hex escape takes as many hex digits as follow, so an "a"
  // directly behind it would become part of the number.
  const std::string pkg_ = std::string("PK\x03\x04 agent package\n") + std::string(5000, 'z');
};

TEST_F(UpgradeTest, CreatesTmpBesideTheExecutable) {
  EXPECT_EQ(upgrader().AgentTmpHome(), home_ + "/.tmp");
  EXPECT_TRUE(fs::is_directory(tmp()));
  agent::upgrade::Upgrader again(home_, ctx().http);  // an existing directory is fine
  // A folder that cannot be made is logged as a warning, so an empty list covers both
  // constructions.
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
  // The package gets read, write and execute for its owner and nothing for others, while the info
  // file below gets no execute bit.
  EXPECT_EQ(permsOf(pkgPath), fs::perms::owner_all);
  // The record keeps the digest in the letter case the caller gave, here upper case, and writes
  // the size as a bare number.
  EXPECT_EQ(hbtest::readText(infoPath()), R"({"version":"1.1.6","file":")" + pkgPath +
                                              R"(","size":)" + std::to_string(pkg_.size()) +
                                              R"(,"md5":")" + digest + R"("})");
  EXPECT_EQ(permsOf(infoPath()), fs::perms::owner_read | fs::perms::owner_write);
  // A verified download ends with exactly these two names; a third entry would be a temporary file
  // that was not renamed or removed.
  for (const auto& entry : fs::directory_iterator(tmp()))
    EXPECT_TRUE(entry.path().filename() == "info" || entry.path().filename() == "agent-1.1.6.zip")
        << "left behind: " << entry.path();
  EXPECT_TRUE(log_.has(info, "Download new package success."));
  EXPECT_EQ(fileRequests(), 1u);

  // Cleared so that the message looked for next can only come from the second call.
  log_.clear();
  ASSERT_TRUE(Download(url, "1.1.6", digest));
  EXPECT_EQ(fileRequests(), 1u) << "a recorded version is not fetched again";
  EXPECT_TRUE(log_.has(info, "Already download the new package."));

  log_.clear();
  // The record is matched by version: 1.1.6 is on disk, yet 1.1.7 still counts as missing.
  EXPECT_FALSE(isDownloaded("1.1.7"));
  EXPECT_TRUE(log_.has(info, "Should download the new package, version is: 1.1.7"));
}

// Both cases run in the same folder without a cleanup, so the second rejection has to remove what
// the first one kept.
TEST_F(UpgradeTest, FailedCheckKeepsOnlyTheLastCandidateAsRejected) {
  sim_.serveFile("/p/agent.zip", pkg_);
  struct Case {
    std::string name;
    std::string file;  // not served: the simulator answers 404 with its error page
  };
  for (const Case& c : {Case{"wrong digest", "agent.zip"}, Case{"404 page", "missing.zip"}}) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // This digest matches neither body. The 404 page is not a fetch failure here: its text is
    // stored and then fails the digest check like any other content.
    auto r = Download(sim_.baseUrl() + "/p/" + c.file, "1.1.6", md5Hex("something else"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "new package is invalid");
    const std::string kept = tmp() + "/" + c.file + ".rejected";
    EXPECT_TRUE(fs::exists(kept)) << "the unverified bytes stay under another name";
    EXPECT_FALSE(fs::exists(tmp() + "/" + c.file));
    EXPECT_FALSE(fs::exists(infoPath()));
    auto errors = log_.at(err);
    ASSERT_EQ(errors.size(), 1u);
    // The expected text is computed from the kept file, which ties the logged digest to the bytes
    // that are really on disk.
    EXPECT_EQ(errors[0], "New package's md5[" + md5Hex(hbtest::readText(kept)) +
                             "] is not equals to the md5[" + md5Hex("something else") +
                             "] of heartbeat.");
  }
  EXPECT_EQ(hbtest::readText(tmp() + "/missing.zip.rejected"), "404 Not Found");
  EXPECT_FALSE(fs::exists(tmp() + "/agent.zip.rejected")) << "one candidate at most";
}

// A later offer that fails its check never touches what "info" names, even under the same name.
TEST_F(UpgradeTest, FailedCheckLeavesTheVerifiedPackageAndInfoAlone) {
  // An empty sha256 means none is offered. The first case collides with the name of the verified
  // package, the second does not, and the third passes the MD5 check so that the SHA-256 check has
  // to refuse it.
  struct Case {
    const char* name;
    const char* file;
    std::string md5;
    std::string sha256;
  } cases[] = {
      {"same name, wrong md5", "a-1.zip", md5Hex("not two"), ""},
      {"other name, wrong md5", "a-2.zip", md5Hex("not two"), ""},
      {"same name, right md5, wrong sha256", "a-1.zip", md5Hex("two"),
       agent::platform::toHex(agent::platform::sha256("not two"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder, so the next Download has to create it again; the
    // upgrader made it once when it was built.
    fs::remove_all(tmp());
    sim_.serveFile("/v1/a-1.zip", "one");
    ASSERT_TRUE(Download(sim_.baseUrl() + "/v1/a-1.zip", "1.1.6", md5Hex("one")));
    const std::string before = hbtest::readText(infoPath());
    sim_.serveFile(std::string("/v2/") + c.file, "two");
    log_.clear();
    // The version differs from the recorded 1.1.6; with the same one the call would succeed from
    // the record without fetching.
    EXPECT_FALSE(upgrader().Download(sim_.baseUrl() + "/v2/" + c.file, "1.1.7", c.md5, c.sha256));
    EXPECT_EQ(hbtest::readText(infoPath()), before);
    EXPECT_EQ(hbtest::readText(tmp() + "/a-1.zip"), "one");
    EXPECT_EQ(hbtest::readText(tmp() + "/" + c.file + ".rejected"), "two");
    if (!c.sha256.empty()) {
      EXPECT_TRUE(log_.anyStartsWith(err, "New package's sha256[")) << log_.dump();
    }
  }
}

TEST_F(UpgradeTest, Sha256IsCheckedWhenGivenAndANewPackageReplacesTheOld) {
  sim_.serveFile("/v1/a-1.zip", "one");
  sim_.serveFile("/v1/bad.zip", "bad");
  ASSERT_TRUE(Download(sim_.baseUrl() + "/v1/a-1.zip", "1.1.6", md5Hex("one")));
  // Leaves a rejected candidate next to the verified package, so the folder holds info, a-1.zip
  // and bad.zip.rejected before the good download that must clear two of them.
  ASSERT_FALSE(Download(sim_.baseUrl() + "/v1/bad.zip", "1.1.7", md5Hex("x")));
  ASSERT_TRUE(fs::exists(tmp() + "/bad.zip.rejected"));

  sim_.serveFile("/v2/a-2.zip", "two");
  const std::string sha = upper(agent::platform::toHex(agent::platform::sha256("two")));
  auto r = upgrader().Download(sim_.baseUrl() + "/v2/a-2.zip", "1.1.8", md5Hex("two"), sha);
  ASSERT_TRUE(r) << r.error().message();
  // A set, because the order in which a directory is iterated is unspecified.
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"info", "a-2.zip"}))
      << "the earlier package and the rejected candidate are gone";
}

TEST(PackageName, PlainFilesOnlyAndNoWindowsDeviceOrStreamNames) {
  struct Case {
    const char* name;
    bool linux;
    bool windows;
  } cases[] = {
      {"agent-1.1.6.zip", true, true},
      {"", false, false},
      {"..", false, false},
      {"a\\b.zip", false, false},
      {"info", false, false},
      {"a.zip.rejected", false, false},
      {"a.zip.part", false, false},
      {"NUL", true, false},
      {"nul.zip", true, false},
      {"COM1", true, false},
      {"Lpt9.txt", true, false},
      {"con", true, false},
      {"COM10", true, true},
      {"agent.zip:stream", true, false},
      {"agent.zip.", true, false},
      {"agent.zip ", true, false},
      {"a?b.zip", true, false},
      {"nullable.zip", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bool(agent::upgrade::checkPackageName(c.name, false)), c.linux) << c.name;
    EXPECT_EQ(bool(agent::upgrade::checkPackageName(c.name, true)), c.windows) << c.name;
  }
}

TEST(DownloadUrl, HttpsOrLoopbackOnlyAndNeverLinkLocal) {
  // Plain http passes for loopback hosts alone, so even a private network address is refused.
  // Https passes for other hosts too, but link-local addresses are refused under either scheme.
  // Loopback does not help a scheme other than these two, as the ftp case shows.
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://obs.example.com/p/agent.zip", true}, {"http://127.0.0.1:8080/p/agent.zip", true},
      {"http://localhost/p/agent.zip", true},        {"http://[::1]:81/p/agent.zip", true},
      {"http://obs.example.com/p/agent.zip", false}, {"http://10.0.0.5/p/agent.zip", false},
      {"https://169.254.7.7/p/agent.zip", false},    {"http://169.254.1.1/p/agent.zip", false},
      {"https://[fe80::1]/p/agent.zip", false},      {"ftp://127.0.0.1/p/agent.zip", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bool(agent::upgrade::checkDownloadUrl(c.url)), c.allowed) << c.url;
}

TEST_F(UpgradeTest, PlainHttpDownloadFromAnotherHostIsRefusedBeforeFetching) {
  // The host lies in a range reserved for documentation. The refusal comes from the URL check, so
  // no connection is tried, and the empty folder shows that no file was started.
  auto r = Download("http://192.0.2.1/p/agent.zip", "1.1.6", md5Hex("x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(log_.anyStartsWith(err, "Fetch new package failed, err: download URL refused"))
      << log_.dump();
  EXPECT_TRUE(fs::is_empty(tmp()));
}

TEST_F(UpgradeTest, PackageNamesThatAreNotPlainFilesAreRefused) {
  // The three tails yield the names "", ".." and "info". The last would overwrite the record
  // itself. All are reported as a failure to write, not to fetch.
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
  // Three states of the record give the same answer: empty, unparsable and absent. The unparsable
  // one is also checked for a logged error.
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
  // One failure gives one error line, in which the reason stands between a fixed start and a
  // closing full stop.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Fetch new package failed, err: ")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(".")) << errors[0];
  EXPECT_FALSE(fs::exists(tmp() + "/agent.zip"));
  EXPECT_TRUE(fs::is_empty(tmp())) << "a failed transfer leaves nothing behind";
}

TEST_F(UpgradeTest, MissingHomeFailsBeforeFetching) {
  // Replaces the upgrader from SetUp. The parent folders do not exist and are not created on the
  // way, so making .tmp fails.
  upgrader_ = std::make_unique<agent::upgrade::Upgrader>(home_ + "/no/such/dir", ctx().http);
  // The package is served all the same, so the zero requests below mean that Download gave up
  // before asking for it.
  sim_.serveFile("/p/agent.zip", pkg_);
  auto r = Download(sim_.baseUrl() + "/p/agent.zip", "1.1.6", md5Hex(pkg_));
  ASSERT_FALSE(r);
  // The warning and the error are separate messages: creating the folder logs the first, and the
  // failed Download logs the second.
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
    // Each thread writes its own result, and both are joined at the closing brace, so a and b are
    // read afterwards without a race.
    std::jthread t1([&] { a = Download(url, "1.1.6", md5Hex(pkg_)); });
    std::jthread t2([&] { b = Download(url, "1.1.6", md5Hex(pkg_)); });
  }
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(fileRequests(), 1u) << "the second offer waited and found the package recorded";
  EXPECT_EQ(hbtest::readText(tmp() + "/agent.zip"), pkg_);
}

}  // namespace
