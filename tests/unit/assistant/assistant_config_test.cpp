/*
 * Checks how the assistant's configuration is decoded, loaded, retried and kept by a ConfigStore.
 * Each test gets a fresh folder and a manual clock. Loads run on a second thread while the test
 * thread waits for them to block on that clock, may change the folder, and then moves time to the
 * end of the wait. A readable conf_assistant.json is used at once; otherwise the load waits 10 s,
 * reads again and then takes the fallback endpoint. The clock's record of waits and the captured
 * log show which path was taken.
 */
#include "core/assistant/config/assistant_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <vector>

#include "core/logs/loggers.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

using namespace std::chrono_literals;
using agent::assistant::config::AssistantConfig;
using agent::assistant::config::ConfigStore;
using agent::assistant::config::parseAssistantConfig;
using agent::assistant::config::ReadConfig;
using spdlog::level::err;
using spdlog::level::info;

namespace {

const std::string METRICS_ENDPOINT = "http://127.0.0.1:7001";

class AssistantConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here reaches the metadata service; it is named on loopback all the same.
    dir_.write("conf.json", R"({"InstanceId":"i","ProjectId":"p","MetadataEndpoint":")" +
                                testsupport::unreachableUrl() + R"("})");
    // metricsFallback returns the same constant without reading this file.
    dir_.write("conf_kymo.json", R"({"Endpoint":")" + METRICS_ENDPOINT + R"("})");
    ctx_ = std::make_unique<testsupport::TestContext>(dir_.str(), clock_);
  }

  agent::context::ServiceContext& ctx() { return ctx_->get(); }

  // What start-up wires: the metrics service's endpoint.
  static agent::assistant::config::FallbackEndpoint metricsFallback() {
    return [](std::stop_token) { return std::optional<std::string>(METRICS_ENDPOINT); };
  }

  // Loads on a thread of its own; `during` runs while each wait is under way, then time moves to
  // that wait's end. Only `waits` waits may happen: a further one would find no time
  // moving and fail the load.
  agent::assistant::config::AssistantConfigPtr load(ConfigStore& store, std::size_t waits,
                                                    const std::function<void()>& during = {}) {
    std::stop_source stop;
    auto loading =
        std::async(std::launch::async, [&] { return store.InitConfig(stop.get_token()); });
    // Once a waiter is seen, the read before the wait is over, so what `during` writes can only be
    // found by the next read.
    for (std::size_t i = 0; i < waits; ++i) {
      EXPECT_TRUE(clock_.awaitWaiters(1)) << "wait " << i << " never came";
      if (during) during();
      EXPECT_TRUE(clock_.advanceToNextDeadline());
    }
    // These 10 s are real time, not the manual clock's. A load that is still blocked is stopped,
    // so that get() below can return and the test fails rather than hangs.
    if (loading.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the load waits more than " << waits << " time(s)";
      stop.request_stop();
    }
    return loading.get();
  }

  // The lengths of the waits so far, in seconds.
  std::vector<std::chrono::seconds> waitsSoFar() const {
    std::vector<std::chrono::seconds> out;
    // The cast cuts fractions: a wait of 10.9 s would also come out as 10 s.
    for (auto w : clock_.waits())
      out.push_back(std::chrono::duration_cast<std::chrono::seconds>(w));
    return out;
  }

  // Members are destroyed in reverse order, so the context goes before the clock and the folder it
  // was built with.
  testsupport::TempDir dir_{"assistant-config"};
  testsupport::ManualClock clock_;
  std::unique_ptr<testsupport::TestContext> ctx_;
  testsupport::LogCapture log_{agent::logs::assistantLogger()};
};

TEST_F(AssistantConfigTest, DecodesKeysInAnyCaseAndRefusesWrongTypes) {
  struct Case {
    std::string text;
    bool ok;
    // Compared only when `ok` is true.
    AssistantConfig want;
  };
  // Key case does not matter, unknown keys are skipped, and null, as a value or as the whole
  // document, leaves the defaults. A value of the wrong type, an array at the top, an object
  // without its closing brace and an empty text are refused.
  const Case cases[] = {
      {R"({"Enable":true,"Endpoint":"http://a","EnablePlugin":true,"ExternalService":"x"})",
       true,
       {true, "http://a", true, "x"}},
      {R"({"endpoint":"http://b","ENABLEPLUGIN":true,"externalService":"y","Unknown":[1]})",
       true,
       {false, "http://b", true, "y"}},
      {R"({"Endpoint":null})", true, {}},
      {"null", true, {}},
      {R"({"Endpoint":1})", false, {}},
      {R"({"Enable":"true"})", false, {}},
      {R"(["Endpoint"])", false, {}},
      {R"({"Endpoint":"http://a")", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseAssistantConfig(c.text);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message());
    if (!got) continue;
    EXPECT_EQ(got->Enable, c.want.Enable);
    EXPECT_EQ(got->Endpoint, c.want.Endpoint);
    EXPECT_EQ(got->EnablePlugin, c.want.EnablePlugin);
    EXPECT_EQ(got->ExternalService, c.want.ExternalService);
  }
}

TEST_F(AssistantConfigTest, AbsentFileFallsBackToMetricsEndpointAfterOneRetry) {
  auto missing = ReadConfig(dir_.str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), agent::utils::logdErrors().NoConfigFileFound);
  // Whatever the direct read above logged is dropped, so the counts below are the load's own.
  log_.clear();

  ConfigStore store(ctx(), metricsFallback());
  auto conf =
      load(store, 1, [&] { EXPECT_EQ(log_.at(err).size(), 1u) << "one read before the wait"; });
  ASSERT_TRUE(conf);
  // The fallback settles more than the endpoint: the assistant comes out enabled, with the plugin
  // off.
  EXPECT_TRUE(conf->Enable);
  EXPECT_EQ(conf->Endpoint, METRICS_ENDPOINT);
  EXPECT_FALSE(conf->EnablePlugin);
  EXPECT_EQ(conf->ExternalService, "");
  EXPECT_EQ(waitsSoFar(), std::vector<std::chrono::seconds>{10s});
  auto errors = log_.at(err);
  // One line for the read before the wait and one for the read after it.
  ASSERT_EQ(errors.size(), 2u) << log_.dump();
  for (const auto& e : errors) {
    EXPECT_EQ(e.rfind("Open assistant configuration file error: ", 0), 0u) << e;
  }
  // Compares pointers: the store hands out the very object that InitConfig returned, not an equal
  // copy.
  EXPECT_EQ(store.current(), conf);
}

TEST_F(AssistantConfigTest, FileWrittenDuringTheRetryWaitIsUsed) {
  ConfigStore store(ctx(), metricsFallback());
  // The file appears while the load sits in its wait, after the first read has failed and before
  // the second.
  auto conf = load(store, 1, [this] {
    dir_.write("conf_assistant.json",
               R"({"endpoint":"http://127.0.0.1:7002","enable":false,"enableplugin":true})");
  });
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Endpoint, "http://127.0.0.1:7002");
  EXPECT_TRUE(conf->Enable) << "the file cannot switch the assistant off";
  EXPECT_TRUE(conf->EnablePlugin);
  EXPECT_EQ(store.GetConfig(), conf);
  EXPECT_EQ(waitsSoFar(), std::vector<std::chrono::seconds>{10s});
  EXPECT_TRUE(log_.has(info, "Successfully loaded assistant configuration file")) << log_.dump();
}

TEST_F(AssistantConfigTest, UndecodableFileIsValidationErrorThenDefault) {
  // The trailing comma and the absent brace make this broken JSON. It gives another error than an
  // absent file does, yet the load treats both alike: one wait, then the fallback.
  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7003",)");
  auto bad = ReadConfig(dir_.str());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), agent::utils::logdErrors().ConfigFileValidationError);
  EXPECT_TRUE(log_.anyStartsWith(err, "Parsing assistant configuration file error: "));

  ConfigStore store(ctx(), metricsFallback());
  auto conf = load(store, 1);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Endpoint, METRICS_ENDPOINT);
  EXPECT_EQ(waitsSoFar(), std::vector<std::chrono::seconds>{10s});
}

TEST_F(AssistantConfigTest, LoadedOnceAndNeverReread) {
  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7004"})");
  ConfigStore store(ctx(), metricsFallback());
  EXPECT_EQ(store.current(), nullptr);
  // Zero waits: the file is there at the first read, so the load must finish without the clock
  // moving.
  auto first = load(store, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Endpoint, "http://127.0.0.1:7004");
  EXPECT_TRUE(clock_.waits().empty());

  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7005"})");
  // Called on the test thread, where nothing would move the clock if it waited. It returns the
  // object of the first load although the file now names port 7005.
  EXPECT_EQ(store.InitConfig(), first);
  EXPECT_EQ(store.GetConfig(), first);
  EXPECT_EQ(store.current()->Endpoint, "http://127.0.0.1:7004");
}

TEST_F(AssistantConfigTest, StopDuringTheRetryWaitLoadsNothing) {
  std::stop_source stop;
  ConfigStore store(ctx(), metricsFallback());
  auto loading = std::async(std::launch::async, [&] { return store.InitConfig(stop.get_token()); });
  // Stopping only after the wait has begun makes sure that it is the wait that is cut short.
  ASSERT_TRUE(clock_.awaitWaiters(1));
  stop.request_stop();
  // A stopped load yields no configuration at all, not the fallback, and leaves the store
  // unloaded.
  EXPECT_EQ(loading.get(), nullptr);
  EXPECT_EQ(store.current(), nullptr);

  // A later load starts over.
  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7006"})");
  auto conf = load(store, 0);
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Endpoint, "http://127.0.0.1:7006");
}

}  // namespace
