// The log service: its configuration file, the pushes that change it, and its reload.
#include "core/mavro/mavro_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/mavro/config/config_push.h"
#include "core/mavro/config/mavro_config.h"
#include "core/utils/text/json_writer.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_context.h"
#include "support/wait.h"

using namespace std::chrono_literals;
namespace cfg = agent::mavro::config;
using testsupport::LogCapture;
using testsupport::readText;
using testsupport::TempDir;
using testsupport::TestContext;

namespace {

// Every topic field is spelled out, in the order and spacing marshalConfig writes, so parsing this
// text and writing it again gives the same bytes. Tests rely on that when they compare the file
// with it.
const char* const ONE_GROUP =
    R"({"Endpoint":"http://127.0.0.1:1","Groups":[{"GroupId":"g1","Topics":[{"LogTopicId":"t1",)"
    R"("Path":"/var/log/a.log","TimeExtractMode":"SYSTEM_TIME","TimeExtractPattern":"",)"
    R"("SingleLineLog":true,"MultiLineLogMarkTimePattern":"","MultiLineLogMarkRegex":"",)"
    R"("IsOsLog":false}]}]})";

// A push whose "conf" carries `groups` (a JSON array text).
std::string push(bool enable, const std::string& groups) {
  std::string out;
  agent::utils::json::Writer w(out);
  // The value of "conf" is a string that itself holds JSON, not a nested object, so the writer
  // escapes its quotes: push(true, "[]") gives {"enable":true,"conf":"{\"Groups\":[]}"}.
  w.beginObject().key("enable").value(enable).key("conf").value(R"({"Groups":)" + groups + "}");
  w.endObject();
  return out;
}

// A store that has already loaded `conf` from a folder of its own. The store is an optional so
// that it can be built after the file is written, and it is declared last so that it is destroyed
// before the clock, the error queue and the folder it was built with.
struct Fixture {
  TempDir dir;
  testsupport::ManualClock clock;
  agent::channel::MavroErrorQueue errors;
  std::optional<cfg::ConfigStore> store_;
  cfg::ConfigStore& store() { return *store_; }
  explicit Fixture(const std::string& conf) {
    dir.write("conf_mavro.json", conf);
    store_.emplace(dir.str(), errors, clock);
    // InitConfig retries until the file parses, and nothing in this fixture advances the manual
    // clock, so `conf` must be valid or the constructor would not return.
    store().InitConfig();
  }
  std::string file() { return readText(dir.path() / "conf_mavro.json"); }
};

TEST(MavroConfig, ReadsAnyCaseWritesTheExactCompactForm) {
  // Keys match whatever their case, unknown keys are dropped, and topic fields that are absent
  // come out as "" or false when the configuration is written again.
  auto c = cfg::parseMavroConfig(
      R"({"endpoint":"http://a<b>&c","enable":true,"extra":1,"GROUPS":[{"groupid":"g",)"
      R"("topics":[{"logtopicid":"t","singlelinelog":true,"isoslog":true,"Unknown":"x"}]}]})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->Enable) << "Enable is never read from the file";
  EXPECT_EQ(cfg::marshalConfig(*c),
            R"({"Endpoint":"http://a\u003cb\u003e\u0026c","Groups":[{"GroupId":"g","Topics":[)"
            R"({"LogTopicId":"t","Path":"","TimeExtractMode":"","TimeExtractPattern":"",)"
            R"("SingleLineLog":true,"MultiLineLogMarkTimePattern":"","MultiLineLogMarkRegex":"",)"
            R"("IsOsLog":true}]}]})");
  auto round = cfg::parseMavroConfig(ONE_GROUP);
  ASSERT_TRUE(round);
  EXPECT_EQ(cfg::marshalConfig(*round), ONE_GROUP);

  auto noGroups = cfg::parseMavroConfig(R"({"Endpoint":"e"})");
  ASSERT_TRUE(noGroups);
  EXPECT_TRUE(noGroups->Groups.empty());
  // A missing key is accepted, as above, but a value of the wrong type rejects the whole text,
  // however deep it sits: the last entry fails only because of one topic's SingleLineLog.
  for (const char* bad :
       {"", "not json", "[1]", R"({"Groups":{}})", R"({"Groups":[1]})", R"({"Endpoint":5})",
        R"({"Groups":[{"Topics":[{"SingleLineLog":"y"}]}]})"}) {
    EXPECT_FALSE(cfg::parseMavroConfig(bad)) << bad;
  }
}

TEST(MavroConfig, FirstLoadWaitsForAReadableFile) {
  TempDir dir;
  testsupport::ManualClock clock;
  agent::channel::MavroErrorQueue errors;
  cfg::ConfigStore store(dir.str(), errors, clock);
  LogCapture logs(agent::logs::mavroLogger());
  // Each failed read is followed by the retry wait; the file is fixed a step at a time meanwhile.
  std::thread writer([&] {
    // The order of steps matters: the log line proves that the read has already failed, the file
    // is then changed, and only after that is the clock moved, so the next read is certain to see
    // the new content.
    ASSERT_TRUE(logs.waitFor("Open mavro configuration file error"));
    dir.write("conf_mavro.json", "{not json");
    ASSERT_TRUE(clock.advanceToNextDeadline());
    ASSERT_TRUE(logs.waitFor("Parsing mavro configuration file error"));
    dir.write("conf_mavro.json", ONE_GROUP);
    ASSERT_TRUE(clock.advanceToNextDeadline());
  });
  auto conf = store.InitConfig();
  writer.join();
  // Two failed reads give two waits of ten seconds, and the successful third read adds none.
  EXPECT_EQ(clock.waits(), (std::vector<testsupport::ManualClock::Steady::duration>{10s, 10s}));
  ASSERT_TRUE(conf);
  EXPECT_FALSE(conf->Enable);
  EXPECT_EQ(conf->Groups.size(), 1u);
  EXPECT_TRUE(logs.has(spdlog::level::err, "no config file found, please check if missing"));
  EXPECT_TRUE(logs.has(spdlog::level::err,
                       "config file validation failed, please re-check the content on it"));
}

TEST(MavroConfig, PushedGroupsAreWrittenAndTakeEffectAtTheNextReload) {
  Fixture f(ONE_GROUP);
  // The topic names only three of its fields; the others must reach the file with their defaults.
  // The push carries no endpoint, so the one in the file has to stay.
  const std::string groups2 =
      R"([{"GroupId":"g2","Topics":[{"LogTopicId":"t2","Path":"/x/*.log","IsOsLog":false}]}])";
  cfg::applyPushedConfig(push(true, groups2), f.store());

  // The switch at once, the groups not yet; the file rewritten in the compact form, 0600.
  auto cur = f.store().current();
  EXPECT_TRUE(cur->Enable);
  EXPECT_EQ(cur->Groups[0].GroupId, "g1");
  EXPECT_EQ(f.file(),
            R"({"Endpoint":"http://127.0.0.1:1","Groups":[{"GroupId":"g2","Topics":[)"
            R"({"LogTopicId":"t2","Path":"/x/*.log","TimeExtractMode":"","TimeExtractPattern":"",)"
            R"("SingleLineLog":false,"MultiLineLogMarkTimePattern":"","MultiLineLogMarkRegex":"",)"
            R"("IsOsLog":false}]}]})");

  // The reload swaps the new groups in and keeps the switch; a second one finds nothing new.
  EXPECT_TRUE(f.store().ReloadConfig());
  cur = f.store().current();
  EXPECT_TRUE(cur->Enable);
  ASSERT_EQ(cur->Groups.size(), 1u);
  EXPECT_EQ(cur->Groups[0].GroupId, "g2");
  // The return value tells whether anything changed, so a reload of the file just taken in gives
  // false.
  EXPECT_FALSE(f.store().ReloadConfig());

  // An empty list counts: it empties the file's groups, and the reload leaves no group.
  cfg::applyPushedConfig(push(true, "[]"), f.store());
  EXPECT_TRUE(f.store().ReloadConfig());
  EXPECT_TRUE(f.store().current()->Groups.empty());
}

TEST(MavroConfig, EqualGroupsWriteNothing) {
  Fixture f(std::string(ONE_GROUP) + "\n");  // the trailing line break shows any rewrite
  LogCapture logs(agent::logs::mavroLogger());
  auto groups = cfg::parseMavroConfig(ONE_GROUP);
  // The switch is off already, since the file cannot turn it on, so this push differs from the
  // state in force in neither part and must leave the file and the log untouched.
  cfg::applyPushedConfig(push(false, cfg::marshalGroups(groups->Groups)), f.store());
  EXPECT_EQ(f.file(), std::string(ONE_GROUP) + "\n");
  EXPECT_TRUE(logs.lines().empty());
}

// Each bad push keeps the groups (and the file); the switch is applied whenever "enable" reads.
TEST(MavroConfig, BadPushesChangeAtMostTheSwitch) {
  // The log text is compared by its start only, because the parser's own words follow it. Level
  // off stands for a push that must log nothing.
  struct Case {
    std::string text;
    bool enableAfter;
    spdlog::level::level_enum level;
    std::string logStart;
  };
  // The level depends on how far the push could be read: without a usable "enable" it is an error
  // and the switch stays off; with one, a missing or malformed "conf" is a warning and the switch
  // still goes on. A "conf" with null or absent Groups is valid and means no change, unlike an
  // empty list, which clears the groups.
  const Case cases[] = {
      {"", false, spdlog::level::err, "Failed to parse config :[] to get enable, error is "},
      {"not json", false, spdlog::level::err, "Failed to parse config :[not json] to get enable"},
      {R"({"conf":"{}"})", false, spdlog::level::err, "Failed to parse config :["},
      {R"({"enable":"yes"})", false, spdlog::level::err, "Failed to parse config :["},
      {R"({"enable":true})", true, spdlog::level::warn, "Failed to parse config :["},
      {R"({"enable":true,"conf":{"Groups":[]}})", true, spdlog::level::warn,
       "Failed to parse config :["},
      {R"({"enable":true,"conf":"{bad"})", true, spdlog::level::warn,
       "Failed to unmarshal remote config, error is "},
      {R"({"enable":true,"conf":"{\"Groups\":null}"})", true, spdlog::level::off, ""},
      {R"({"enable":true,"conf":"{}"})", true, spdlog::level::off, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new store for each case starts with the switch off, so an earlier push cannot account for
    // the result. The capture begins after the load and holds only what the push logs.
    Fixture f(ONE_GROUP);
    LogCapture logs(agent::logs::mavroLogger());
    cfg::applyPushedConfig(c.text, f.store());
    EXPECT_EQ(f.store().current()->Enable, c.enableAfter);
    EXPECT_EQ(f.file(), ONE_GROUP);
    EXPECT_EQ(f.store().current()->Groups.size(), 1u);
    if (c.level == spdlog::level::off) {
      EXPECT_TRUE(logs.lines().empty());
    } else {
      EXPECT_TRUE(logs.anyStartsWith(c.level, c.logStart));
    }
  }
}

TEST(MavroConfig, AFailedWriteIsReportedAndKeepsTheFile) {
  Fixture f(ONE_GROUP);
  // The folder moved away while the agent runs: nothing can be written there.
  const auto moved = f.dir.path().string() + ".away";
  std::filesystem::rename(f.dir.path(), moved);
  LogCapture logs(agent::logs::mavroLogger());
  cfg::applyPushedConfig(push(true, "[]"), f.store());
  // The folder must be back before the file is read below, and before the fixture's TempDir goes
  // away.
  std::filesystem::rename(moved, f.dir.path());
  EXPECT_TRUE(logs.anyStartsWith(spdlog::level::err,
                                 "Failed to persist mavro config to local file, error: "));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Failed to update mavro config."));
  EXPECT_EQ(f.file(), ONE_GROUP);
  EXPECT_TRUE(f.store().current()->Enable) << "the switch is applied all the same";
  // Besides the log, the failure goes into the error queue that was handed to the store, from
  // which it is read as JSON.
  EXPECT_EQ(f.errors.GetMavroDetail(), R"({"errors":[{"code":"MAVRO.AGENT.0007","message":)"
                                       R"("Failed to update local mavro config file"}]})");
}

// A hand edit of the file is picked up by the heartbeat's reload and keeps the switch.
TEST(MavroService, ReloadsThroughTheHeartbeatHookAndListensToPushes) {
  TempDir dir;
  dir.write("conf_mavro.json", ONE_GROUP);
  testsupport::ManualClock clock;
  TestContext ctx(dir.str(), clock);
  agent::mavro::MavroService service(ctx.get());
  service.Init();
  service.Start();
  // The empty "conf" leaves the groups alone, so only the switch changes. The push is taken from
  // the queue by the service's listener, hence the polling for its effect.
  ctx->queues.mavroConfig.send(R"({"enable":true,"conf":"{}"})");
  ASSERT_TRUE(testsupport::waitUntil([&] { return service.config().current()->Enable; }));

  dir.write("conf_mavro.json", R"({"Endpoint":"http://127.0.0.1:2"})");
  // The reload has finished when this call returns, so the result is checked without waiting. The
  // new file has no Groups key, which in a file means no groups, whereas in a push it means no
  // change.
  service.reloadAfterHeartbeat();
  auto cur = service.config().current();
  EXPECT_EQ(cur->Endpoint, "http://127.0.0.1:2");
  EXPECT_TRUE(cur->Groups.empty());
  EXPECT_TRUE(cur->Enable);

  // The heartbeat consumer waits on a full queue; with a listener many more pushes than the
  // queue holds all get through.
  std::atomic<int> sent = 0;
  // The stop token goes into send, so if the wait below times out, the jthread's destructor can
  // request a stop and end a send that is blocked on a full queue. The thread is declared after
  // `sent`, so it is joined before the counter is destroyed.
  std::jthread pusher([&](std::stop_token stop) {
    for (int i = 0; i < 100 && ctx->queues.mavroConfig.send(R"({"enable":false})", stop); ++i) {
      ++sent;
    }
  });
  EXPECT_TRUE(testsupport::waitUntil([&] { return sent == 100; }))
      << sent.load() << " pushes got in";
}

// The heartbeat's reload reaches the service only once it has started; the fuse's switch follows
// the configuration in force.
TEST(MavroService, HeartbeatReloadWaitsForStartAndTheSwitchFollowsTheConfiguration) {
  TempDir dir;
  dir.write("conf_mavro.json", ONE_GROUP);
  testsupport::ManualClock clock;
  TestContext ctx(dir.str(), clock);
  agent::mavro::MavroService service(ctx.get());
  service.Init();
  EXPECT_FALSE(service.collecting()) << "the file alone never switches collection on";

  // Kept as a copy of its own, so the comparison below does not depend on the configuration object
  // it came from.
  const std::string before = service.config().current()->Endpoint;
  dir.write("conf_mavro.json", R"({"Endpoint":"http://127.0.0.1:2","Groups":[]})");
  service.reloadAfterHeartbeat();
  EXPECT_EQ(service.config().current()->Endpoint, before) << "not started: nothing reloaded";

  // The file gets back the text that Init loaded, so from here on the file and the configuration
  // in force agree and both contain a group.
  dir.write("conf_mavro.json", ONE_GROUP);
  service.Start();
  // There is no "conf" here: such a push is logged as a warning, yet its switch is applied, which
  // is all this step needs.
  ctx->queues.mavroConfig.send(R"({"enable":true})");
  EXPECT_TRUE(testsupport::waitUntil([&] { return service.collecting(); }));
  ctx->queues.mavroConfig.send(R"({"enable":false})");
  EXPECT_TRUE(testsupport::waitUntil([&] { return !service.collecting(); }));
}

}  // namespace
