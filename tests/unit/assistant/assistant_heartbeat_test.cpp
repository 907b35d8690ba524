/*
 * Exercises the assistant's heartbeat against a simulated server and a manual clock. A cycle,
 * SendHBExec, posts the host's state, learns from the answer whether assistance is switched on,
 * and puts that value into a channel that holds one; the tests play the reader. A value must be
 * taken out before the next cycle, or that cycle waits. Answers are queued on the simulator before
 * the requests that use them, and recorded requests are compared with bodies built here by hand.
 * The last test checks the choice of the reported address alone.
 */
#include "core/assistant/heartbeat/assistant_heartbeat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cloudsim/sim.h"
#include "core/assistant/config/assistant_config.h"
#include "core/kymo/config/kymo_config.h"
#include "core/logs/loggers.h"
#include "core/utils/text/json_writer.h"
#include "platform/build_info.h"
#include "platform/host.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_context.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using agent::assistant::config::AssistantClient;
using agent::assistant::heartbeat::AssistantHeartbeat;
using agent::assistant::heartbeat::getFirstIP;
using agent::platform::InterfaceAddress;
using agent::runtime::Channel;
using spdlog::level::debug;
using spdlog::level::err;

namespace {

const std::string SWITCH_ON = "Assist from server switch on, now.";
const std::string SWITCH_OFF = "Assist from server switch off, now.";

std::string quoted(const std::string& s) {
  std::string out;
  agent::utils::json::appendString(out, s);
  return out;
}

class AssistantHeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator comes first because both files need its address. If it does not start, gtest
    // skips the test body but still runs TearDown.
    ASSERT_TRUE(sim_.start()) << "simulator did not start";
    // The same pair as in conf.json below, so that the simulator accepts requests made with the
    // folder's keys.
    sim_.registerKey("file-ak", "file-sk");
    dir_.write("conf.json", R"({"InstanceId":"conf-instance","ProjectId":"conf-project",)"
                            R"("AccessKey":"file-ak","SecretKey":"file-sk",)"
                            R"("MetadataEndpoint":")" +
                                sim_.baseUrl() + R"("})");
    dir_.write("conf_kymo.json", R"({"Endpoint":")" + sim_.baseUrl() + R"("})");
    ctx_ = std::make_unique<testsupport::TestContext>(dir_.str(), clock_);
    client_ = std::make_unique<AssistantClient>(ctx_->get(), sim_.baseUrl());
    // The metadata service's document overrides the ids of conf.json.
    general_ = ctx_->get().general.GetConfig();
    // Built from the loaded configuration rather than from "conf-project", because the ids may
    // have been replaced by then.
    path_ = "/V1.0/" + general_->ProjectId + "/heartbeat";
  }
  void TearDown() override { sim_.stop(); }

  // The heartbeats made here share the fixture's one switch_, so a value left unread by one makes
  // a cycle of the next wait.
  AssistantHeartbeat makeHB(AssistantClient& client) { return AssistantHeartbeat(client, switch_); }

  std::vector<cloudsim::Recorded> heartbeats() const {
    return sim_.requests(cloudsim::onRoute(cloudsim::Route::AssistantHeartbeat));
  }

  // Queues one answer for one heartbeat request; a test that sends three queues three.
  void reply(int status, std::string body = {}) {
    sim_.enqueue(cloudsim::Match::of(cloudsim::Route::AssistantHeartbeat),
                 cloudsim::Reply::json(status, std::move(body)));
  }

  // The body this host should send, env_info included or not.
  std::string expectedBody(bool withEnv) const {
    // The result is compared as exact text, so the order of the fields matters. With instance i,
    // user u and process 42 the short form is
    // {"instance_id":"i","version":"0.0.1","user":"u","pid":42,"status":"RUNNING"}.
    const std::string user = agent::platform::currentUser();
    std::string b = R"({"instance_id":)" + quoted(general_->InstanceId) + R"(,"version":"0.0.1",)";
    // An empty user name drops the field altogether instead of sending it empty.
    if (!user.empty()) b += R"("user":)" + quoted(user) + ",";
    b += R"("pid":)" + std::to_string(agent::platform::processId()) + R"(,"status":"RUNNING")";
    if (withEnv) {
      b += R"(,"env_info":{"hostname":)" + quoted(agent::platform::hostName()) + R"(,"ip":)" +
           quoted(getFirstIP(agent::platform::interfaceAddresses())) + R"(,"arch":)" +
           quoted(agent::platform::buildOsArch()) + R"(,"os":)" +
           quoted(agent::platform::buildOsName()) + "}";
    }
    return b + "}";
  }

  // The context and the client are declared after the folder, clock and simulator they use, so
  // they are destroyed first.
  testsupport::TempDir dir_{"assistant-hb"};
  testsupport::ManualClock clock_;
  cloudsim::Sim sim_;
  std::unique_ptr<testsupport::TestContext> ctx_;
  std::unique_ptr<AssistantClient> client_;
  agent::utils::ConfigPtr general_;
  std::string path_;
  // Room for one value: a second send finds the channel full until the first has been read.
  Channel<bool> switch_{1};
  testsupport::LogCapture log_{agent::logs::assistantLogger()};
};

TEST_F(AssistantHeartbeatTest, EnvironmentGoesAlongUntilTheFirstSuccess) {
  auto hb = makeHB(*client_);
  // A failure, a success without a body and a success with one: the environment is therefore due
  // in the first two requests and absent from the third.
  reply(500, "busy");
  reply(204);
  reply(200, "{}");

  const auto t0 = clock_.now();
  for (int i = 0; i < 3; ++i) {
    // An empty stop token can never ask for a stop. The result tells whether the switch value was
    // delivered, not whether the server accepted the heartbeat, so it is true for the 500 as well.
    ASSERT_TRUE(hb.SendHBExec({}));
    // This also empties the channel; otherwise the next cycle would wait for room.
    EXPECT_EQ(switch_.try_recv(), std::optional<bool>(false));
    if (i == 0) {
      auto s = hb.state();
      EXPECT_FALSE(s.IsEnvReported) << "a failed heartbeat does not count";
      EXPECT_EQ(s.LastUpdateTime, t0);
      // The zero time point stands for no success so far.
      EXPECT_EQ(s.LastUpdateSucceededTime, std::chrono::system_clock::time_point{});
    }
    // Runs after the last cycle too: the sends happen at t0, t0 + 60 s and t0 + 120 s, and the
    // clock ends at t0 + 180 s.
    clock_.advance(60s);
  }
  auto s = hb.state();
  EXPECT_TRUE(s.IsEnvReported);
  EXPECT_EQ(s.LastUpdateTime, t0 + 120s) << "times are the context clock's";
  EXPECT_EQ(s.LastUpdateSucceededTime, s.LastUpdateTime);

  auto reqs = heartbeats();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, path_);
    EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
  }
  EXPECT_EQ(reqs[0].body, expectedBody(true));
  EXPECT_EQ(reqs[1].body, expectedBody(true)) << "the 500 left the environment unreported";
  EXPECT_EQ(reqs[2].body, expectedBody(false)) << "the 204 counted as a success";
  EXPECT_TRUE(log_.has(debug, "Send heartbeat request body is: " + expectedBody(true)));
  EXPECT_TRUE(log_.has(debug, "MarshalledRequestBody is: " + expectedBody(false)));
  EXPECT_TRUE(log_.has(debug, "[Heartbeat]Response no content."));
}

TEST_F(AssistantHeartbeatTest, ResponseDecidesTheSwitch) {
  struct Case {
    int status;
    std::string body;
    bool succeeds;
    bool on;
  };
  // Only an explicit true switches on. An absent or null config means off but is still a success,
  // and key case does not matter. A string in place of the boolean, an array or an empty body with
  // status 200 fails the heartbeat. The 500 row carries a true that must be ignored.
  const Case cases[] = {
      {204, "", true, false},
      {200, "{}", true, false},
      {200, R"({"config":{}})", true, false},
      {200, R"({"config":null})", true, false},
      {200, R"({"config":{"assist_switch":false}})", true, false},
      {200, R"({"config":{"assist_switch":true}})", true, true},
      {200, R"({"Config":{"Assist_Switch":true},"other":1})", true, true},
      {500, R"({"config":{"assist_switch":true}})", false, false},
      {404, "", false, false},
      {200, "not json", false, false},
      {200, "", false, false},
      {200, R"({"config":{"assist_switch":"true"}})", false, false},
      {200, R"({"config":[true]})", false, false},
      {200, "[]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Lines from the previous case could otherwise satisfy the checks on this one.
    log_.clear();
    // A new heartbeat for each case, because IsEnvReported stays set after a success and would
    // spoil the rows that expect false.
    auto hb = makeHB(*client_);
    reply(c.status, c.body);

    // sendHB makes one request and returns its outcome. It leaves the switch alone, so there is
    // nothing to read from the channel yet.
    auto sent = hb.sendHB(hb.getHB());
    ASSERT_EQ(sent.has_value(), c.succeeds);
    // The outer result says whether the heartbeat succeeded, the inner one whether there was a
    // response to read.
    if (c.status == 204) {
      EXPECT_FALSE(*sent) << "no content, no response";
    }
    if (c.status == 200 && c.succeeds) {
      EXPECT_TRUE(*sent);
    }

    // SendHBExec makes a second request, which needs an answer of its own.
    reply(c.status, c.body);
    ASSERT_TRUE(hb.SendHBExec({}));
    EXPECT_EQ(switch_.try_recv(), std::optional<bool>(c.on));
    EXPECT_TRUE(log_.has(debug, c.on ? SWITCH_ON : SWITCH_OFF)) << log_.dump();
    EXPECT_EQ(hb.state().IsEnvReported, c.succeeds);
    if (c.succeeds) {
      EXPECT_TRUE(log_.has(debug, "Send heartbeat successfully."));
    }
    // Among the failing rows, those with status 200 get as far as decoding the body, so the error
    // must quote that body.
    if (c.status == 200 && !c.succeeds) {
      EXPECT_TRUE(log_.anyStartsWith(
          err, "[Heartbeat]Failed to unmarshal response [" + c.body + "], error is: "))
          << log_.dump();
    }
  }
}

TEST_F(AssistantHeartbeatTest, EachFailureIsLoggedAndReturned) {
  const std::string url = sim_.baseUrl() + path_;
  auto hb = makeHB(*client_);
  // The angle brackets must reach the log as they are, not escaped.
  reply(503, "down <for> now");
  auto status = hb.sendHB(hb.getHB());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "status code does not match");
  EXPECT_TRUE(log_.has(err,
                       "[Heartbeat]Request failed, status code is 503(should be 200 or 204), "
                       "url is: " +
                           url + ", response body is: down <for> now"))
      << log_.dump();

  // Nothing answers: a transport error, with no body to show.
  AssistantClient silent(ctx_->get(), testsupport::unreachableUrl());
  auto silentHB = makeHB(silent);
  auto transport = silentHB.sendHB(silentHB.getHB());
  ASSERT_FALSE(transport);
  EXPECT_TRUE(log_.anyStartsWith(err, "[Heartbeat]Failed to request, url is: " +
                                          testsupport::unreachableUrl() + path_ + ", error is: "))
      << log_.dump();

  // No endpoint at all: no request can be made of the URL.
  AssistantClient unnamed(ctx_->get(), "");
  auto unnamedHB = makeHB(unnamed);
  auto request = unnamedHB.sendHB(unnamedHB.getHB());
  ASSERT_FALSE(request);
  EXPECT_TRUE(log_.anyStartsWith(err, "[Heartbeat]Create request Error: ")) << log_.dump();
  EXPECT_EQ(heartbeats().size(), 1u) << "only the first one reached the simulator";
}

TEST_F(AssistantHeartbeatTest, DefaultConfigurationSendsToTheMetricsEndpoint) {
  // No conf_assistant.json: after the retry the assistant posts under the metrics endpoint.
  agent::kymo::config::ConfigStore metrics(dir_.str(), ctx_->get().clock);
  // Takes the endpoint from conf_kymo.json, which SetUp pointed at the simulator. An empty
  // optional reports that no metrics configuration could be had.
  agent::assistant::config::ConfigStore store(ctx_->get(), [&](std::stop_token stop) {
    auto c = metrics.init(stop);
    return c ? std::optional<std::string>(c->Endpoint) : std::nullopt;
  });
  // InitConfig waits on the manual clock before its second read, so it runs on another thread
  // while this one moves the time.
  auto loading = std::async(std::launch::async, [&] { return store.InitConfig(); });
  ASSERT_TRUE(clock_.advanceToNextDeadline());
  auto conf = loading.get();
  ASSERT_TRUE(conf);
  AssistantClient client(ctx_->get(), conf->Endpoint);
  auto hb = makeHB(client);
  ASSERT_TRUE(hb.SendHBExec({}));
  auto reqs = heartbeats();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, path_);
}

TEST_F(AssistantHeartbeatTest, WaitsForTheUnreadSwitchAndGivesUpOnStop) {
  auto hb = makeHB(*client_);
  ASSERT_TRUE(switch_.try_send(true));  // the puller has not taken the last value yet
  reply(204);
  // -1 while the cycle runs, then 1 if its value was delivered or 0 if it was stopped first.
  std::atomic<int> delivered{-1};
  // When the test leaves early, the jthread requests a stop and joins, which releases a cycle
  // still waiting on the full channel.
  std::jthread cycle([&](std::stop_token st) { delivered = hb.SendHBExec(st) ? 1 : 0; });
  // The cycle logs the switch before it delivers it, so this line shows that the answer has been
  // handled and only the delivery is left.
  ASSERT_TRUE(testsupport::waitUntil([&] { return log_.contains(SWITCH_OFF); }));
  EXPECT_EQ(delivered.load(), -1) << "must wait while the channel is full";
  // Taking the old value makes the room the cycle is waiting for.
  EXPECT_EQ(switch_.recv(), std::optional<bool>(true));
  ASSERT_TRUE(testsupport::waitUntil([&] { return delivered.load() != -1; }));
  EXPECT_EQ(delivered.load(), 1);
  EXPECT_EQ(switch_.try_recv(), std::optional<bool>(false));

  // Full again, and the cycle is stopped while it waits.
  ASSERT_TRUE(switch_.try_send(true));
  reply(204);
  // Without this, the line logged by the first cycle would end the wait below too early.
  log_.clear();
  delivered = -1;
  std::jthread stopped([&](std::stop_token st) { delivered = hb.SendHBExec(st) ? 1 : 0; });
  ASSERT_TRUE(testsupport::waitUntil([&] { return log_.contains(SWITCH_OFF); }));
  stopped.request_stop();
  ASSERT_TRUE(testsupport::waitUntil([&] { return delivered.load() != -1; }));
  EXPECT_EQ(delivered.load(), 0);
  // What is left is the unread true; the stopped cycle added nothing.
  EXPECT_EQ(switch_.size(), 1u);
}

// A cycle dropped because every pass waits on the server is a failed heartbeat: the attempt is
// stamped without a success, and the switch goes off at once, replacing an unread value rather
// than waiting (the caller is the ticking thread).
TEST_F(AssistantHeartbeatTest, AMissedCycleCountsAsAFailedHeartbeat) {
  auto hb = makeHB(*client_);
  reply(204);
  ASSERT_TRUE(hb.SendHBExec({}));
  ASSERT_EQ(switch_.try_recv(), std::optional<bool>(false));
  // Kept to show that a missed cycle moves LastUpdateTime but not this stamp.
  const auto succeeded = hb.state().LastUpdateSucceededTime;

  // Two rounds: an empty channel, then one that holds an unread true. Both must end with a single
  // false.
  for (std::optional<bool> unread : {std::optional<bool>(), std::optional<bool>(true)}) {
    if (unread) {
      ASSERT_TRUE(switch_.try_send(*unread));
    }
    clock_.advance(60s);
    log_.clear();
    // Runs on the test thread with nobody else reading the channel, so a call that waited for room
    // would hang in the second round.
    hb.missedCycle();
    EXPECT_EQ(switch_.size(), 1u);
    EXPECT_EQ(switch_.try_recv(), std::optional<bool>(false));
    auto st = hb.state();
    EXPECT_EQ(st.LastUpdateTime, clock_.now());
    EXPECT_EQ(st.LastUpdateSucceededTime, succeeded);
    EXPECT_TRUE(st.IsEnvReported) << "an earlier success stays recorded";
    EXPECT_TRUE(log_.has(debug, SWITCH_OFF)) << log_.dump();
  }
  EXPECT_EQ(heartbeats().size(), 1u) << "nothing is sent for a missed cycle";
}

TEST(AssistantHeartbeatFirstIP, PicksTheFirstNonLoopbackElseTheLastSeen) {
  const InterfaceAddress lo4{"lo", true, true, "127.0.0.1"};
  const InterfaceAddress lo6{"lo", false, true, "::1"};
  const InterfaceAddress eth4{"eth0", true, false, "10.0.0.5"};
  const InterfaceAddress eth6{"eth0", false, false, "fe80::1"};
  const InterfaceAddress wlan4{"wlan0", true, false, "192.168.1.7"};
  struct Case {
    std::vector<InterfaceAddress> addrs;
    std::string want;
  };
  // With only loopback addresses the last one wins: lo4, lo6 gives ::1 and the reverse order gives
  // 127.0.0.1. Otherwise the first address that is not loopback wins, whatever its family, so lo4,
  // eth6, eth4 gives fe80::1 and not 10.0.0.5. An empty list gives a fixed placeholder text.
  const Case cases[] = {
      {{}, "<nil>"},
      {{lo4}, "127.0.0.1"},
      {{lo4, lo6}, "::1"},
      {{lo6, lo4}, "127.0.0.1"},
      {{lo4, eth4, wlan4}, "10.0.0.5"},
      {{lo4, eth6, eth4}, "fe80::1"},
      {{wlan4, eth4}, "192.168.1.7"},
  };
  for (const auto& c : cases) {
    std::string names;
    for (const auto& a : c.addrs) names += a.address + " ";
    SCOPED_TRACE(names);
    EXPECT_EQ(getFirstIP(c.addrs), c.want);
  }
}

}  // namespace
