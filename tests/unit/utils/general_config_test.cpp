#include "core/identity/general_config.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/identity/key_state.h"
#include "core/logs/loggers.h"
#include "core/utils/net/http_client.h"
#include "core/utils/text/json_writer.h"
#include "platform/process.h"
#include "unit/utils/file_test_helpers.h"

using namespace agent::utils;
using namespace std::chrono;

TEST(GeneralConfigParse, KeysIgnoreCaseAndWireNamesMap) {
  auto c = parseGeneralConfig(R"({"projectid":"p","InstanceId":"i","ClientPort":30000,
    "PortNum":5,"DetailMonitorEnable":true,"mavro_circuit_breaker_enable":true,
    "cpu_first_pct_threshold":12.5,"memory_first_threshold":1024,"Unknown":[1],
    "MetadataEndpoint":"http://127.0.0.1:9/"})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->ProjectId, "p");
  EXPECT_EQ(c->InstanceId, "i");
  EXPECT_EQ(c->ClientPort, 30000);
  EXPECT_EQ(c->PortNum, 5);
  EXPECT_TRUE(c->DetailMonitorEnable);
  EXPECT_TRUE(c->MAVROCircuitBreakerEnable);
  EXPECT_DOUBLE_EQ(c->CPU1stPctThreshold, 12.5);
  EXPECT_EQ(c->Memory1stThreshold, 1024u);
  EXPECT_EQ(c->MetadataEndpoint, "http://127.0.0.1:9") << "trailing slash dropped";
}

TEST(GeneralConfigParse, DefaultsAndWrongTypes) {
  auto c = parseGeneralConfig("{}");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->MetadataEndpoint, DEFAULT_METADATA_ENDPOINT);
  EXPECT_EQ(c->ClientPort, 0);
  EXPECT_FALSE(c->DarvFlag);
  for (const char* bad : {R"({"ProjectId":5})", R"({"ClientPort":"1"})", R"({"DarvFlag":1})",
                          R"({"memory_first_threshold":-1})", "[1]", "{", ""}) {
    EXPECT_FALSE(parseGeneralConfig(bad)) << bad;
  }
}

namespace {

// conf.json in a temporary agent directory, read by a store of that directory.
class GeneralConfigFile : public agent::testing_files::TempDir {
 protected:
  Result<GeneralConfig> ReadConfig(int& i, int& j) { return store().ReadConfig(i, j); }
  GeneralConfigStore& store() {
    if (!store_) store_ = std::make_unique<GeneralConfigStore>(root_.string(), http_);
    return *store_;
  }

 private:
  HttpClient http_;
  std::unique_ptr<GeneralConfigStore> store_;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

// Windows hosts often save the file in a legacy code page: "caf\xE9" is Latin-1 for "café".
TEST_F(GeneralConfigFile, ALegacyCodePageByteReadsAsReplacementWithOneWarningPerLoad) {
  write("conf.json", "{\"InstanceId\":\"caf\xE9\",\"ProjectId\":\"p\",\"RegionId\":\"r\xE9gion\"}");
  agent::testing_files::LogCapture logs(agent::logs::kymoLogger());
  int i = 0, j = 1;  // between two refresh points: the read asks no metadata service
  auto c = ReadConfig(i, j);
  ASSERT_TRUE(c) << logs.dump();
  EXPECT_EQ(c->InstanceId, "caf\uFFFD");
  EXPECT_EQ(c->RegionId, "r\uFFFDgion");
  EXPECT_EQ(c->ProjectId, "p");
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       root_.string() + "/conf.json is not valid UTF-8: 2 byte(s) read as U+FFFD"))
      << logs.dump();
  EXPECT_EQ(occurrences(logs.dump(), "not valid UTF-8"), 1u) << "one warning, not one per byte";

  ASSERT_TRUE(ReadConfig(i, j));
  EXPECT_EQ(occurrences(logs.dump(), "not valid UTF-8"), 2u) << "one warning per load";
  EXPECT_EQ(json::invalidUtf8Bytes(logs.dump()), 0u);
}

TEST(GeneralConfigRefresh, ScheduleBacksOffToEveryTenthLoad) {
  int i = 0, j = 0;
  std::vector<int> refreshed;
  for (int load = 1; load <= 61; ++load) {
    if (refreshScheduleStep(i, j)) refreshed.push_back(load);
  }
  EXPECT_EQ(refreshed, (std::vector<int>{1, 2, 3, 5, 8, 13, 21, 31, 41, 51, 61}));
}

TEST(ExpiresAt, OnlyTheSixDigitFractionFormIsRead) {
  auto t = parseExpiresAt("2026-12-16T12:00:00.000000Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->time_since_epoch().count(), 1797422400);
  for (const char* bad :
       {"2026-12-16T12:00:00.000Z", "2026-12-16T12:00:00Z", "2026-12-16 12:00:00.000000Z",
        "2026-13-16T12:00:00.000000Z", "2026-02-30T12:00:00.000000Z", ""}) {
    EXPECT_FALSE(parseExpiresAt(bad)) << bad;
  }
}

class KeyStateTest : public ::testing::Test {
 protected:
  KeyState keys;
};

TEST_F(KeyStateTest, RenewsFiveMinutesBeforeExpiry) {
  keys.setApi({"ak", "sk", "tok", "2026-12-16T12:00:00.000000Z"});
  auto at = [](int h, int m, int s) {
    return system_clock::time_point(sys_days(2026y / 12 / 16) + hours(h) + minutes(m) + seconds(s));
  };
  EXPECT_FALSE(keys.isNeedFreshAKSK(at(11, 54, 59)));
  EXPECT_TRUE(keys.isNeedFreshAKSK(at(11, 55, 0)));
  EXPECT_TRUE(keys.isNeedFreshAKSK(at(12, 30, 0)));

  keys.setApi({"ak", "sk", "tok", "2026-12-16T12:00:00.000Z"});
  EXPECT_FALSE(keys.isNeedFreshAKSK(at(13, 0, 0))) << "an unreadable expiry is not renewed";
  keys.setApi({});
  EXPECT_TRUE(keys.isNeedFreshAKSK(at(0, 0, 0))) << "no temporary key yet";
}

TEST_F(KeyStateTest, ThreeRejectionsSwitchToTheFileKeysAndBack) {
  keys.setConf("fileAK", "fileSK");
  keys.setApi({"apiAK", "apiSK", "tok", "2099-01-01T00:00:00.000000Z"});
  EXPECT_EQ(keys.select().AccessKey, "apiAK");
  keys.recordOutcome(401);
  keys.recordOutcome(500);  // any other answer resets the count
  keys.recordOutcome(403);
  keys.recordOutcome(401);
  EXPECT_TRUE(keys.select().fromApi);
  const system_clock::time_point now = sys_days(2026y / 12 / 16);
  EXPECT_TRUE(keys.isNeedFreshAKSK(now)) << "two rejections force a refresh";
  keys.recordOutcome(401);
  auto sel = keys.select();
  EXPECT_EQ(sel.AccessKey, "fileAK");
  EXPECT_EQ(sel.SecretKey, "fileSK");
  EXPECT_EQ(sel.AKSKToken, "") << "no token with the file's keys";
  EXPECT_FALSE(keys.isNeedFreshAKSK(now));
  keys.recordOutcome(std::nullopt);  // transport failure resets too
  for (int k = 0; k < 3; ++k) keys.recordOutcome(403);
  EXPECT_EQ(keys.select().AccessKey, "apiAK");
}

TEST_F(KeyStateTest, WithoutFileKeysTheTemporaryKeysStaySelected) {
  keys.setApi({"apiAK", "apiSK", "tok", ""});
  for (int k = 0; k < 5; ++k) keys.recordOutcome(401);
  EXPECT_TRUE(keys.select().fromApi);
  EXPECT_EQ(keys.select().AKSKToken, "tok");
}

TEST(ClientPort, RangeRules) {
  struct Case {
    const char* conf;
    int lo, hi;
  } cases[] = {
      {R"({})", 0, 0},
      {R"({"ClientPort":80})", 0, 0},
      {R"({"ClientPort":70000})", 0, 0},
      {R"({"ClientPort":30000})", 30000, 30199},
      {R"({"ClientPort":65500,"PortNum":100})", 65500, 65535},
  };
  for (const auto& c : cases) {
    auto conf = parseGeneralConfig(c.conf);
    ASSERT_TRUE(conf);
    HttpClient client([&] { return PortSettings{conf->ClientPort, conf->PortNum}; });
    std::vector<bool> seen(static_cast<std::size_t>(c.hi - c.lo + 1));
    for (int k = 0; k < 4000; ++k) {
      int p = client.GetClientPort();
      ASSERT_GE(p, c.lo) << c.conf;
      ASSERT_LE(p, c.hi) << c.conf;
      seen[static_cast<std::size_t>(p - c.lo)] = true;
    }
    EXPECT_TRUE(seen.front() && seen.back()) << c.conf << ": both ends of the range are drawn";
  }
}

// A conf.json cut inside its secret key is retried every few seconds: each failure is logged, and
// none of them may carry the key.
TEST_F(GeneralConfigFile, AMalformedFileNeverPutsTheSecretIntoTheLog) {
  const std::string secret = "Sk-9f8e7d6c5b4a";
  for (const std::string& text :
       {R"({"AccessKey":"ak","SecretKey":")" + secret + "}",
        R"({"AccessKey":"ak","SecretKey":")" + secret + "\t" + secret + "\"}",
        R"({"SecretKey":")" + secret + R"(\x"})"}) {
    SCOPED_TRACE(text);
    write("conf.json", text);
    agent::testing_files::LogCapture logs(agent::logs::kymoLogger());
    int i = 0, j = 1;
    EXPECT_FALSE(ReadConfig(i, j));
    EXPECT_TRUE(
        logs.anyStartsWith(spdlog::level::err, "Parsing general configuration file error: "))
        << logs.dump();
    EXPECT_EQ(logs.dump().find(secret.substr(0, 8)), std::string::npos) << logs.dump();
  }
}
