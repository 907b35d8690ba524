#include "core/assistant/config/assistant_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "core/logs/loggers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

using namespace std::chrono_literals;
using agent::assistant::config::AssistantConfig;
using agent::assistant::config::ConfigStore;
using agent::assistant::config::parseAssistantConfig;
using agent::assistant::config::ReadConfig;
using agent::runtime::Wait;
using spdlog::level::err;
using spdlog::level::info;

namespace {

// Short waits that remember what was waited for and can change the folder while "waiting".
class RetryClock : public agent::runtime::Clock {
 public:
  std::chrono::milliseconds duration(Wait w) const override {
    std::lock_guard lock(mu_);
    asked_.push_back(w);
    return 1ms;
  }
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, std::chrono::steady_clock::time_point deadline,
                 const std::function<bool()>& ready) const override {
    if (onSleep) onSleep();
    return Clock::waitUntil(lock, cv, stop, deadline, ready);
  }
  std::size_t waits(Wait w) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count(asked_.begin(), asked_.end(), w));
  }
  std::function<void()> onSleep;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Wait> asked_;
};

const std::string METRICS_ENDPOINT = "http://127.0.0.1:7001";

class AssistantConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing here reaches the metadata service; it is named on loopback all the same.
    dir_.write("conf.json", R"({"InstanceId":"i","ProjectId":"p","MetadataEndpoint":")" +
                                testsupport::unreachableUrl() + R"("})");
    dir_.write("conf_kymo.json", R"({"Endpoint":")" + METRICS_ENDPOINT + R"("})");
    ctx_ = std::make_unique<testsupport::TestContext>(dir_.str(), clock_);
  }

  agent::context::ServiceContext& ctx() { return ctx_->get(); }

  testsupport::TempDir dir_{"assistant-config"};
  RetryClock clock_;
  std::unique_ptr<testsupport::TestContext> ctx_;
  testsupport::LogCapture log_{agent::logs::assistantLogger()};
};

TEST_F(AssistantConfigTest, DecodesKeysInAnyCaseAndRefusesWrongTypes) {
  struct Case {
    std::string text;
    bool ok;
    AssistantConfig want;
  };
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
  log_.clear();

  ConfigStore store(ctx());
  auto conf = store.InitConfig();
  ASSERT_TRUE(conf);
  EXPECT_TRUE(conf->Enable);
  EXPECT_EQ(conf->Endpoint, METRICS_ENDPOINT);
  EXPECT_FALSE(conf->EnablePlugin);
  EXPECT_EQ(conf->ExternalService, "");
  EXPECT_EQ(clock_.waits(Wait::AssistantConfigRetry), 1u);
  auto errors = log_.at(err);
  ASSERT_EQ(errors.size(), 2u) << log_.dump();
  for (const auto& e : errors) {
    EXPECT_EQ(e.rfind("Open assistant configuration file error: ", 0), 0u) << e;
  }
  EXPECT_EQ(store.current(), conf);
}

TEST_F(AssistantConfigTest, FileWrittenDuringTheRetryWaitIsUsed) {
  clock_.onSleep = [this] {
    dir_.write("conf_assistant.json",
               R"({"endpoint":"http://127.0.0.1:7002","enable":false,"enableplugin":true})");
  };
  ConfigStore store(ctx());
  auto conf = store.GetConfig();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Endpoint, "http://127.0.0.1:7002");
  EXPECT_TRUE(conf->Enable) << "the file cannot switch the assistant off";
  EXPECT_TRUE(conf->EnablePlugin);
  EXPECT_EQ(clock_.waits(Wait::AssistantConfigRetry), 1u);
  EXPECT_TRUE(log_.has(info, "Successfully loaded assistant configuration file")) << log_.dump();
}

TEST_F(AssistantConfigTest, UndecodableFileIsValidationErrorThenDefault) {
  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7003",)");
  auto bad = ReadConfig(dir_.str());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), agent::utils::logdErrors().ConfigFileValidationError);
  EXPECT_TRUE(log_.anyStartsWith(err, "Parsing assistant configuration file error: "));

  ConfigStore store(ctx());
  auto conf = store.InitConfig();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Endpoint, METRICS_ENDPOINT);
  EXPECT_EQ(clock_.waits(Wait::AssistantConfigRetry), 1u);
}

TEST_F(AssistantConfigTest, LoadedOnceAndNeverReread) {
  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7004"})");
  ConfigStore store(ctx());
  EXPECT_EQ(store.current(), nullptr);
  auto first = store.InitConfig();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Endpoint, "http://127.0.0.1:7004");
  EXPECT_EQ(clock_.waits(Wait::AssistantConfigRetry), 0u);

  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7005"})");
  EXPECT_EQ(store.InitConfig(), first);
  EXPECT_EQ(store.GetConfig(), first);
  EXPECT_EQ(store.current()->Endpoint, "http://127.0.0.1:7004");
}

TEST_F(AssistantConfigTest, StopDuringTheRetryWaitLoadsNothing) {
  std::stop_source stop;
  stop.request_stop();
  ConfigStore store(ctx());
  EXPECT_EQ(store.InitConfig(stop.get_token()), nullptr);
  EXPECT_EQ(store.current(), nullptr);

  // A later load starts over.
  dir_.write("conf_assistant.json", R"({"Endpoint":"http://127.0.0.1:7006"})");
  auto conf = store.GetConfig();
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->Endpoint, "http://127.0.0.1:7006");
}

}  // namespace
