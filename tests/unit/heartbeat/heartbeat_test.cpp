/*
 * Drives the heartbeat stage by stage against a local simulator: the producer stamps an entity,
 * queues it and then runs the reloads, and the consumer posts it and spreads the answer over the
 * configuration queues and the offer callback. Many tests call produceOnce, consumeOnce or
 * loadDetailOnce directly on the test's thread, so no task runs beside them except the one that
 * makes an offer. Others call start() and move the manual clock to let the tasks run. Outcomes are
 * read from the simulator's requests, the queues, the recorded reloads and offers, and the
 * captured log, whose texts are compared literally.
 */
#include "core/heartbeat/heartbeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include "cloudsim/documents.h"
#include "core/mavro/errs/errors.h"
#include "core/utils/text/json.h"
#include "platform/build_info.h"
#include "platform/crypto.h"
#include "support/wait.h"
#include "unit/heartbeat/hb_test_support.h"

using namespace std::chrono_literals;
using agent::channel::HBEntity;
using agent::channel::HBServiceData;
using agent::heartbeat::HeartBeat;
using agent::heartbeat::HeartBeatReloads;
using agent::runtime::Channel;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

namespace {

// Last of the two error lines a failed consumeOnce leaves; the first one names the cause.
const std::string DISMISSED =
    "Failed to send heart beat, so current heartbeat entity is dismissed.";

// Stands in for the real update step and records each offered answer. The lock is needed because
// the consumer makes the offer on another task while the test thread counts. The callback holds a
// pointer to this object, so the object has to outlive the HeartBeat that was given it.
struct Offers {
  std::mutex mu;
  std::vector<agent::channel::HBResponse> seen;
  HeartBeat::Offer fn() {
    return [this](const agent::channel::HBResponse& r) {
      std::lock_guard lock(mu);
      seen.push_back(r);
    };
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

class HeartBeatTest : public hbtest::AgentHomeTest {
 protected:
  // The heartbeat goes first, while the simulator its requests go to and the members its callbacks
  // write to still exist.
  void TearDown() override {
    hb_.reset();
    hbtest::AgentHomeTest::TearDown();
  }

  // Builds the heartbeat on first use, so a test that makes its own HeartBeat gets neither these
  // recording reloads nor the two extra entries in ports_. The reloads write to reloadCalls_
  // without a lock: a test may read it only when the producer ran on its own thread or has been
  // joined.
  HeartBeat& hb() {
    if (!hb_) {
      HeartBeatReloads reloads{
          .general =
              [this](int& i, int& j, std::stop_token) {
                reloadCalls_.push_back("general " + std::to_string(i) + "," + std::to_string(j));
              },
      };
      // Added before the HeartBeat is built from ports_. They run in the order added, after the
      // general reload.
      ports_.addReload([this](std::stop_token) { reloadCalls_.push_back("mavro"); });
      ports_.addReload([this](std::stop_token) { reloadCalls_.push_back("metrics"); });
      hb_ = std::make_unique<HeartBeat>(ctx(), ports_, reloads, offers_.fn());
    }
    return *hb_;
  }

  HBEntity sampleEntity() {
    return agent::channel::NewHBEntity(conf_->InstanceId, agent::channel::STATUS_RUNNING,
                                       1700000000000, "", "");
  }

  // Everything pushed to a configuration queue so far.
  static std::vector<std::string> drain(Channel<std::string>& ch) {
    // try_recv does not wait, so the loop ends at the first moment the queue is empty.
    std::vector<std::string> out;
    while (auto v = ch.try_recv()) out.push_back(*v);
    return out;
  }

  Offers offers_;
  std::vector<std::string> reloadCalls_;
  std::unique_ptr<HeartBeat> hb_;
};

// The address is the metrics endpoint, then /V1.0/, the project and the given suffix: for
// conf-project the path is /V1.0/conf-project/agent-status.
TEST_F(HeartBeatTest, BuildsUrlFromMetricsEndpointAndProject) {
  EXPECT_EQ(agent::heartbeat::buildHeartBeatUrl(ctx(), ports_, "/agent-status"),
            sim_.baseUrl() + statusPath());
}

TEST_F(HeartBeatTest, ProducedEntityReachesTheWireExactlyAndSigned) {
  // This error reaches the heartbeat through ports_.logDetail, which reads the log-error queue.
  // The MAVRO detail in the body below is therefore this error as JSON, and the text "stored only"
  // loaded for MAVRO does not appear there.
  logErrors_.PushError(agent::mavro::errs::NO_FILES_FOUNT);
  hb().loadDetailOnce({"KYMO", "kymo <detail> & \"quoted\""});
  hb().loadDetailOnce({"MAVRO", "stored only"});

  // The extra 750 ms show that the fraction is cut off and not rounded: 1767225600.75 s becomes
  // 1767225600000 ms.
  clock_.setWall(agent::runtime::WallClock::time_point{1767225600s + 750ms});
  ASSERT_TRUE(hb().produceOnce());
  // The tasks were not started, so nothing else takes the entity from the queue and the test can
  // hand it to consumeOnce itself.
  auto queued = hb().entities().try_recv();
  ASSERT_TRUE(queued && *queued);
  const HBEntity& e = **queued;
  EXPECT_EQ(e.TimeStamp, 1767225600000) << "the clock's time in whole seconds";
  EXPECT_EQ(hb().kymoDetails(), "") << "details are cleared with each heartbeat";
  EXPECT_EQ(hb().mavroDetails(), "");
  // Both counters of the general reload start at 0, and the reloads added to the ports follow it.
  EXPECT_EQ(reloadCalls_, (std::vector<std::string>{"general 0,0", "mavro", "metrics"}));
  EXPECT_TRUE(log_.anyStartsWith(info, "Current number of concurrent tasks running is: "));

  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::AgentStatus),
               cloudsim::Reply::json(200, cloudsim::hbResponseJson({})));
  ASSERT_TRUE(hb().consumeOnce(e));
  auto reqs = sim_.requests(cloudsim::onRoute(cloudsim::Route::AgentStatus));
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, statusPath());
  EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
  auto date = std::find_if(r.headers.begin(), r.headers.end(),
                           [](const auto& h) { return h.first == "X-Sdk-Date"; });
  ASSERT_NE(date, r.headers.end());
  EXPECT_EQ(date->second, "20260101T000000Z") << "signed at the clock's time";
  const std::string expected =
      R"({"instance_id":")" + conf_->InstanceId + R"(","status":"running","time":)" +
      std::to_string(e.TimeStamp) + R"(,"meta_data":{"version":"1.1.5","os_name":")" +
      agent::platform::buildOsName() + R"(","os_arch":")" + agent::platform::buildOsArch() +
      R"(","MAVRO":{"enable":true,"detail":"{\"errors\":[{\"code\":\"MAVRO.AGENT.0001\",)"
      R"(\"message\":\"There is no files under the extractor path.\"}]}"},)"
      R"("KYMO":{"enable":true,"detail":"kymo \u003cdetail\u003e \u0026 \"quoted\""}}})";
  EXPECT_EQ(r.body, expected);
}

// The producer's reload of a broken conf.json retries for ever; stopping the heartbeat must not
// wait for the file to be mended.
TEST_F(HeartBeatTest, StopEndsAReloadWaitingForABrokenConfFile) {
  const std::string good = hbtest::readText(home_ + "/conf.json");
  hbtest::writeText(home_ + "/conf.json", "{broken");
  // Uses the reloads made from the context, which really read conf.json, in place of the recording
  // ones that hb() installs.
  HeartBeat h(ctx(), ports_, HeartBeatReloads::of(ctx()), offers_.fn());
  std::atomic<bool> returned{false};
  std::jthread producer([&](std::stop_token st) {
    h.produceOnce(st);
    returned = true;
  });
  // The failed read is logged before the retry wait begins.
  ASSERT_TRUE(clock_.awaitWaiters(1));
  ASSERT_TRUE(log_.anyStartsWith(err, "Parsing general configuration file error"));
  EXPECT_FALSE(returned.load());
  producer.request_stop();
  EXPECT_TRUE(testsupport::waitUntil([&] { return returned.load(); }))
      << "the reload kept waiting after the stop";
  hbtest::writeText(home_ + "/conf.json", good);  // lets a stuck reload end before the join
}

TEST_F(HeartBeatTest, FirstLoadCanBeStoppedAndLoadsOnceMended) {
  const std::string good = hbtest::readText(home_ + "/conf.json");
  // A separate store, because the one in the context already loaded its configuration in SetUp.
  agent::utils::GeneralConfigStore fresh(home_, ctx().http);
  hbtest::writeText(home_ + "/conf.json", "{broken");
  {
    std::stop_source stop;
    // The stop is requested before the call, so InitConfig has to give up on the broken file and
    // return false instead of retrying. The later call without a token then loads the mended file
    // on the same store.
    stop.request_stop();
    EXPECT_FALSE(fresh.InitConfig(stop.get_token()));
  }
  hbtest::writeText(home_ + "/conf.json", good);
  EXPECT_TRUE(fresh.InitConfig());
  EXPECT_EQ(fresh.GetConfig()->InstanceId, conf_->InstanceId);
}

// The general reload gets the counters by reference and HeartBeat keeps them between passes: the
// first pass sees 0,0 and leaves 1,2, which the second pass sees.
TEST_F(HeartBeatTest, CountersPersistAcrossProducerPasses) {
  HeartBeatReloads reloads{.general = [&](int& i, int& j, std::stop_token) {
    reloadCalls_.push_back(std::to_string(i) + "," + std::to_string(j));
    ++i;
    j += 2;
  }};
  HeartBeat h(ctx(), ports_, reloads, offers_.fn());
  ASSERT_TRUE(h.produceOnce());
  // Empties the queue, which has room for one entity; without this the second produceOnce would
  // wait for a consumer that does not exist.
  h.entities().try_recv();
  ASSERT_TRUE(h.produceOnce());
  EXPECT_EQ(reloadCalls_, (std::vector<std::string>{"0,0", "1,2"}));
}

TEST_F(HeartBeatTest, DetailLoaderKeepsKnownServicesAndWarnsOnOthers) {
  hb().loadDetailOnce({"KYMO", "k1"});
  hb().loadDetailOnce({"MAVRO", "m1"});
  // Service names are matched with their case, so this entry changes neither detail and only
  // leaves a warning.
  hb().loadDetailOnce({"kymo", "lower case is not a service"});
  EXPECT_EQ(hb().kymoDetails(), "k1");
  EXPECT_EQ(hb().mavroDetails(), "m1");
  EXPECT_TRUE(log_.has(warn, "Return service [kymo] not matched. "));
}

// Each case checks that both texts arrive unchanged and exactly once, even when they are empty or
// 3 MiB long (3 << 20 is 3145728 bytes).
TEST_F(HeartBeatTest, SuccessfulAnswerPushesBothTextsAndOffersTheVersion) {
  struct Case {
    std::string name;
    cloudsim::HbAnswer answer;
  };
  const Case cases[] = {
      {"empty texts still pushed", {}},
      {"texts pushed as given", {"1.1.6", "http://x/p.zip", R"({"enable":true})", "{}", "AB"}},
      {"a configuration of megabytes", {"1.1.5", "", std::string(3u << 20, 'm'), "{}", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded offers pile up over the cases, so each case compares with the count before its
    // own request.
    std::size_t offersBefore = offers_.count();
    sim_.enqueue(cloudsim::Match::of(cloudsim::Route::AgentStatus),
                 cloudsim::Reply::json(200, cloudsim::hbResponseJson(c.answer)));
    ASSERT_TRUE(hb().consumeOnce(sampleEntity()));
    EXPECT_EQ(drain(ctx().queues.mavroConfig), std::vector<std::string>{c.answer.mavroConfig});
    EXPECT_EQ(drain(ctx().queues.kymoConfig), std::vector<std::string>{c.answer.kymoConfig});
    // The offer is made on a task of its own.
    ASSERT_TRUE(testsupport::waitUntil([&] { return offers_.count() > offersBefore; }));
    ASSERT_EQ(offers_.count(), offersBefore + 1) << "every successful answer is offered";
    // Held because seen is read directly. Calling offers_.count() in this scope would lock the
    // same mutex twice on one thread, which std::mutex does not allow.
    std::lock_guard lock(offers_.mu);
    EXPECT_EQ(offers_.seen.back().Version, c.answer.version);
    EXPECT_EQ(offers_.seen.back().Md5, c.answer.md5);
  }
  EXPECT_TRUE(log_.has(debug, "Success to send heartbeat."));
}

// Answers saved in a legacy code page are read, not refused; their bytes never reach the log raw.
TEST_F(HeartBeatTest, BytesThatAreNotUtf8ArePushedAsReplacementAndLoggedSafely) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it, so it is invalid by
  // itself. It is replaced by U+FFFD, the bytes EF BF BD, and the rest of the answer is still
  // used.
  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::AgentStatus),
               cloudsim::Reply::json(200, "{\"kymo_config\":\"caf\xe9\"}"));
  ASSERT_TRUE(hb().consumeOnce(sampleEntity()));
  EXPECT_EQ(drain(ctx().queues.kymoConfig), std::vector<std::string>{"caf\xef\xbf\xbd"});
  EXPECT_TRUE(log_.anyStartsWith(warn, "Heartbeat response is not valid UTF-8"));
  for (const auto& line : log_.entries())
    EXPECT_EQ(line.text.find('\xe9'), std::string::npos) << "raw byte logged: " << line.text;
}

TEST_F(HeartBeatTest, UnusableAnswersFailWithoutPushOrOffer) {
  // Valid JSON, but the member is a number of 3145728 digits where a string is expected, so the
  // size is no obstacle and the type is.
  const std::string huge = R"({"kymo_config":)" + std::string(3u << 20, '1') + R"(})";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string logged;  // the error line before the dismissal
  };
  const Case cases[] = {
      {"not json", 200, "not json", "Failed to unmarshal response [not json]."},
      {"member not a string", 200, R"({"kymo_config":{"enable":true}})",
       R"(Failed to unmarshal response [{"kymo_config":{"enable":true}}].)"},
      {"empty body", 200, "", "Failed to unmarshal response []."},
      {"several megabytes, not a string", 200, huge, ""},
      {"status other than 200", 500, "oops",
       "Failed to send heartbeat and the response code [500], response content is oops"},
      {"201 is not success", 201, cloudsim::hbResponseJson({}),
       "Failed to send heartbeat and the response code [201], response content is " +
           cloudsim::hbResponseJson({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's lines, so that exactly two errors can be demanded: the cause and
    // then the dismissal.
    log_.clear();
    sim_.enqueue(cloudsim::Match::of(cloudsim::Route::AgentStatus),
                 cloudsim::Reply::json(c.status, c.body));
    EXPECT_FALSE(hb().consumeOnce(sampleEntity()));
    EXPECT_TRUE(drain(ctx().queues.mavroConfig).empty());
    EXPECT_TRUE(drain(ctx().queues.kymoConfig).empty());
    auto errors = log_.at(err);
    ASSERT_EQ(errors.size(), 2u);
    // An empty expectation marks the huge body, whose logged form is checked by its beginning and
    // an upper bound on its length.
    if (c.logged.empty()) {
      EXPECT_TRUE(errors[0].starts_with("Failed to unmarshal response [{\"kymo_config\":111"));
      EXPECT_LT(errors[0].size(), 4096u) << "an oversized body is not logged whole";
    } else {
      EXPECT_EQ(errors[0], c.logged);
    }
    EXPECT_EQ(errors[1], DISMISSED);
  }
  // Checked once after all cases, because an offer from any of them would still be in the list.
  EXPECT_EQ(offers_.count(), 0u);
}

TEST_F(HeartBeatTest, DownServerLogsTheFailureAndNothingElse) {
  // The address is well formed, so the request can be built and the failure comes from sending it.
  // That gives another first error line than an endpoint that is no URL.
  setEndpoint(hbtest::unreachableUrl());
  EXPECT_FALSE(hb().consumeOnce(sampleEntity()));
  auto errors = log_.at(err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Failed to request for server, error is "));
  EXPECT_EQ(errors[1], DISMISSED);
  EXPECT_TRUE(log_.at(warn).empty());
  EXPECT_TRUE(drain(ctx().queues.mavroConfig).empty());
  EXPECT_TRUE(drain(ctx().queues.kymoConfig).empty());
  EXPECT_EQ(offers_.count(), 0u);
}

TEST_F(HeartBeatTest, BadEndpointFailsBeforeSending) {
  // Fails while the request is being created, so no answer is queued on the simulator.
  setEndpoint("not a url");
  EXPECT_FALSE(hb().consumeOnce(sampleEntity()));
  auto errors = log_.at(err);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Create request Error:"));
  EXPECT_EQ(errors[1], DISMISSED);
}

// SendSignalHeartBeat needs no HeartBeat object and its outcome is read from the log. No answer is
// queued for the first call, so the simulator's default answer has to count as success.
TEST_F(HeartBeatTest, SignalHeartBeatLogsItsOutcome) {
  agent::heartbeat::SendSignalHeartBeat(
      ctx(), ports_,
      agent::channel::NewHBEntity(conf_->InstanceId, agent::channel::STATUS_STOPPED, 1, "", ""));
  EXPECT_TRUE(log_.has(info, "Success to send agent signal heartbeat."));
  auto r = sim_.waitFor(cloudsim::onRoute(cloudsim::Route::AgentStatus), 1s);
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("status":"stopped","time":1,)"), std::string::npos) << r->body;

  setEndpoint(hbtest::unreachableUrl());
  agent::heartbeat::SendSignalHeartBeat(ctx(), ports_, sampleEntity());
  EXPECT_TRUE(log_.has(err, "Failed to send agent signal heartbeat."));
}

// The checks run in the order version, download address, digest, and the first that fails decides
// the log line. The version is tested for being different, not newer: 1.1.4 gets past that check
// and fails only on its missing digest.
TEST_F(HeartBeatTest, VersionOfferChecksItsMembers) {
  struct Case {
    std::string name;
    agent::channel::HBResponse resp;
    spdlog::level::level_enum level;
    std::string logged;
  };
  const Case cases[] = {
      {"own version",
       {"1.1.5", "http://127.0.0.1:9/p.zip", "", "", "abc", ""},
       debug,
       "Agent version matches the version supported by server and do not need to update."},
      {"no url",
       {"1.1.6", "", "", "", "abc", ""},
       err,
       "Prepare UpdateAgent failed, hbResponse DownloadUrl is empty."},
      {"no digest",
       {"1.1.4", "http://127.0.0.1:9/p.zip", "", "", "", ""},
       err,
       "Prepare UpdateAgent failed, hbResponse Md5 is empty."},
  };
  agent::upgrade::Upgrader upgrader(home_, ctx().http);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    agent::heartbeat::updateAgent(upgrader, c.resp);
    EXPECT_TRUE(log_.has(c.level, c.logged));
    // The package would be stored in .tmp under the last part of its address, so a missing p.zip
    // means that nothing was downloaded.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.tmp/p.zip"));
  }
  // An empty version is an offer too; the download's failure is logged once more here.
  log_.clear();
  agent::heartbeat::updateAgent(upgrader, {"", "http://127.0.0.1:9/p.zip", "", "", "abc", ""});
  EXPECT_TRUE(log_.anyStartsWith(err, "Download new package failed, err:"));
}

TEST_F(HeartBeatTest, ConsumerOfferDownloadsThePackage) {
  const std::string pkg = "package bytes";
  sim_.serveFile("/packages/agent-1.1.6.zip", pkg);
  HeartBeat real(ctx(), ports_);  // offers go to updateAgent
  cloudsim::HbAnswer a;
  a.version = "1.1.6";
  a.downloadUrl = sim_.baseUrl() + "/packages/agent-1.1.6.zip";
  // Computed from the served bytes, so the digest in the answer matches the download.
  a.md5 = agent::platform::toHex(agent::platform::md5(pkg));
  sim_.enqueue(cloudsim::Match::of(cloudsim::Route::AgentStatus),
               cloudsim::Reply::json(200, cloudsim::hbResponseJson(a)));
  ASSERT_TRUE(real.consumeOnce(sampleEntity()));
  // The download runs on the offer's own task, so the file may be read only after the success line
  // has appeared.
  EXPECT_TRUE(log_.waitFor(info, "Download new package success."));
  EXPECT_EQ(hbtest::readText(home_ + "/.tmp/agent-1.1.6.zip"), pkg);
}

TEST_F(HeartBeatTest, StartedTasksSendOneHeartbeatAPeriodAndStopWhileWaiting) {
  hb().start();
  // The producer must already be waiting on the clock, since before that there is no deadline for
  // advanceToNextDeadline to move to.
  ASSERT_TRUE(clock_.awaitWaiters(1));
  EXPECT_TRUE(sim_.requests(cloudsim::onRoute(cloudsim::Route::AgentStatus)).empty())
      << "the first heartbeat comes one period after the start";
  ASSERT_TRUE(clock_.advanceToNextDeadline());
  auto r = sim_.waitFor(cloudsim::onRoute(cloudsim::Route::AgentStatus), 10s);
  ASSERT_TRUE(r) << log_.dump();
  // 2026-01-01T00:01:00Z: the manual clock's start and one period.
  EXPECT_NE(r->body.find(R"("time":1767225660000,)"), std::string::npos) << r->body;
  // Waiting again ensures the producer has begun its second wait, so two waits of 60 s are on
  // record and no further heartbeat can come before the stop.
  ASSERT_TRUE(clock_.awaitWaiters(1));
  EXPECT_EQ(clock_.waits(), std::vector<agent::runtime::SteadyClock::duration>(2, 60s));
  hb().stop();  // returns while the producer waits for its next tick
  EXPECT_EQ(sim_.requests(cloudsim::onRoute(cloudsim::Route::AgentStatus)).size(), 1u);
}

TEST_F(HeartBeatTest, ProducerBlockedOnAFullQueueStops) {
  ASSERT_EQ(hb().entities().capacity(), 1u);
  // An empty entity takes the only place, so the producer's own entity cannot be queued and
  // produceOnce has to wait.
  ASSERT_TRUE(hb().entities().try_send(std::make_unique<HBEntity>()));  // the consumer is late
  std::atomic<int> result{-1};
  std::jthread producer([&](std::stop_token st) { result = hb().produceOnce(st) ? 1 : 0; });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(result.load(), -1) << "the producer waits while the queue is full";
  producer.request_stop();
  // Joined before the checks, as result must have its final value and reloadCalls_ has no lock.
  producer.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_TRUE(reloadCalls_.empty()) << "nothing after an entity that was never queued";
}

// Here the text goes through the queue that services write to, and a started task picks it up. The
// manual clock stands still, so no heartbeat comes and clears the detail before it is compared.
TEST_F(HeartBeatTest, DetailLoaderTaskReadsTheServicesQueue) {
  hb().start();
  ASSERT_TRUE(ctx().queues.servicesData.send({"KYMO", "from a service"}));
  ASSERT_TRUE(testsupport::waitUntil([&] { return !hb().kymoDetails().empty(); }));
  EXPECT_EQ(hb().kymoDetails(), "from a service");
}

}  // namespace
