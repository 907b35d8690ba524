// The real agent against the simulator: the minute heartbeat, the stop and upgrade notices, the
// signals a running agent answers, and a version offer downloaded into ".tmp".
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "cloudsim/documents.h"
#include "cloudsim/sim.h"
#include "core/utils/text/json.h"
#include "platform/build_info.h"
#include "platform/crypto.h"
#include "support/agent_home.h"
#include "support/agent_kind.h"

using namespace std::chrono_literals;
using agent::utils::json::Json;
using testsupport::AgentFiles;
using testsupport::AgentHome;
namespace fs = std::filesystem;

namespace {

// 60 s heartbeats every 2 s.
const std::vector<std::pair<std::string, std::string>> SCALED = {{"AGENT_TIME_SCALE", "30"}};
// SCALED divides the agent's minute by 30, and 60 / 30 gives these 2 seconds, so the two constants
// must change together. A test that starts the agent with another scale cannot use PERIOD.
constexpr auto PERIOD = 2s;

// The skip reason shared by the tests that send a signal to a running agent.
const char* const CONSOLE_EVENTS =
    "Wine delivers no console event to a program started without a console, and a POSIX signal "
    "to the Wine process is not one";

// Wall-clock time in milliseconds, the unit of a notice's "time" field. A steady clock would not
// do here, because the value is compared with a timestamp the agent process took itself.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Searches the raw body text without parsing it, so it relies on the agent writing no space after
// the colon: withStatus("stopped") looks for "status":"stopped". The status is captured by value,
// so the predicate may outlive the argument.
cloudsim::Predicate withStatus(std::string status) {
  return [status](const cloudsim::Recorded& r) {
    return r.route == cloudsim::Route::AgentStatus &&
           r.body.find("\"status\":\"" + status + "\"") != std::string::npos;
  };
}

// Gives -1 when the body is no JSON object or has no "time". That value fails the callers' checks
// by itself: -1 % 1000 is -1, not 0, and -1 lies below any `before`.
std::int64_t timeOf(const cloudsim::Recorded& r) {
  auto doc = agent::utils::json::parse(r.body);
  if (!doc || !doc->is_object() || !doc->contains("time")) return -1;
  return (*doc)["time"].get<std::int64_t>();
}

// Each test gets its own simulator and its own default files, since gtest builds a new fixture
// object per test. Tests that need other settings change a copy of files_.
class HeartbeatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // The simulator has to run before the files are made, because they carry its base URL. A
    // failed assertion here also keeps the test body from running.
    ASSERT_TRUE(sim_.start());
    files_ = AgentFiles::defaults(sim_.baseUrl());
  }

  // The agent's home with the metrics endpoint (the heartbeat's base URL) at `endpoint`.
  std::unique_ptr<AgentHome> makeHome(const std::string& endpoint) {
    // A copy, so that files_ keeps pointing at the simulator. Only the metrics endpoint moves; the
    // other settings stay as they were.
    auto f = files_;
    f.kymo["Endpoint"] = endpoint;
    return std::make_unique<AgentHome>(f);
  }

  // Returns only after the agent has reported a successful start, or after the wait has failed. It
  // uses EXPECT because gtest's ASSERT macros need a function returning void; after a failure the
  // test therefore goes on with the home it gets.
  std::unique_ptr<AgentHome> startAgent() {
    auto home = std::make_unique<AgentHome>(files_);
    EXPECT_TRUE(home->start({}, SCALED));
    EXPECT_TRUE(home->waitForOutput("Agent starts successfully.", 30s)) << home->output();
    return home;
  }

  std::string statusPath() const {
    return "/V1.0/" + cloudsim::MetadataDoc{}.projectId + "/agent-status";
  }

  // Outlives the agents: their homes are locals of the test bodies, which are destroyed before the
  // fixture's members.
  cloudsim::Sim sim_;
  AgentFiles files_;
};

TEST_F(HeartbeatE2E, HeartbeatsArriveEveryScaledMinuteSignedAndExact) {
  // Taken before the launch, so start-up time only lengthens the measured wait and cannot break
  // the lower bound below.
  auto started = std::chrono::system_clock::now();
  auto home = startAgent();
  auto beats = sim_.waitForCount(withStatus("running"), 2, 30s);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_TRUE(fs::is_directory(home->dir() / ".tmp")) << "created at start-up";

  // The first tick comes one (scaled) minute after the tasks start, not at once.
  EXPECT_GE(beats[0].received - started, PERIOD - 200ms);
  // With a period of 2 s the gap may lie between 1.5 s and 3.5 s. The upper side is wider, as a
  // loaded machine delays a beat more than it hastens one.
  auto gap = beats[1].received - beats[0].received;
  EXPECT_GE(gap, PERIOD - 500ms);
  EXPECT_LE(gap, PERIOD + 1500ms);

  // Both builds run on this x86-64 machine; only the system's name differs.
  const std::string osName =
      testsupport::windowsAgentUnderTest() ? "windows" : agent::platform::buildOsName();
  for (const auto& r : beats) {
    EXPECT_EQ(r.path, statusPath());
    EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
    std::int64_t t = timeOf(r);
    EXPECT_EQ(t % 1000, 0) << "whole seconds";
    // The body is compared as text, so key order and spacing count too. MAVRO's detail is itself
    // JSON carried inside a string, which is why its quotes are escaped.
    const std::string expected = R"({"instance_id":")" + cloudsim::MetadataDoc{}.instanceId +
                                 R"(","status":"running","time":)" + std::to_string(t) +
                                 R"(,"meta_data":{"version":"1.1.5","os_name":")" + osName +
                                 R"(","os_arch":")" + agent::platform::buildOsArch() +
                                 R"(","MAVRO":{"enable":true,"detail":"{\"errors\":[]}"},)"
                                 R"("KYMO":{"enable":true,"detail":""}}})";
    EXPECT_EQ(r.body, expected);
  }
}

// Every successful heartbeat hands a text to each service's configuration queue (20 deep); a
// queue without a reader would stop the heartbeat after the 21st answer.
TEST_F(HeartbeatE2E, HeartbeatsGoOnPastTheConfigurationQueuesDepth) {
  auto home = std::make_unique<AgentHome>(files_);
  // Scale 60 makes a heartbeat due every second, so the 30 beats awaited below take about half a
  // minute, well inside the 120 s limit. They also go past the 21st answer, where an unread queue
  // would block.
  ASSERT_TRUE(home->start({}, {{"AGENT_TIME_SCALE", "60"}}));
  ASSERT_TRUE(home->waitForOutput("Agent starts successfully.", 30s)) << home->output();
  auto beats = sim_.waitForCount(withStatus("running"), 30, 120s);
  EXPECT_EQ(beats.size(), 30u);
  for (const auto& r : beats) EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
  EXPECT_GE(sim_.requests(cloudsim::onRoute(cloudsim::Route::MetricData)).size(), 20u)
      << "metric posts go on beside the heartbeat";
}

TEST_F(HeartbeatE2E, StopAndUpgradeCommandsSendTheirNoticeAndExitZero) {
  struct Case {
    const char* command;
    const char* status;
  };
  for (auto c : {Case{"stop", "stopped"}, Case{"upgrade", "upgrading"}}) {
    SCOPED_TRACE(c.command);
    // Drops the previous round's requests, so the counts below belong to one command.
    sim_.clearRequests();
    auto home = makeHome(sim_.baseUrl());
    std::int64_t before = nowMs();
    ASSERT_TRUE(home->start({c.command}));
    auto status = home->waitExit(30s);
    std::int64_t after = nowMs();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, 0);
    auto notices = sim_.requests(withStatus(c.status));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_TRUE(notices[0].verification.accepted()) << notices[0].verification.reason;
    // The notice carries milliseconds, not whole seconds like the heartbeat. A time cut to the
    // second would usually fall before the start: with `before` at 5400, 5400 would become 5000.
    std::int64_t t = timeOf(notices[0]);
    EXPECT_GE(t, before);
    EXPECT_LE(t, after) << "the moment of shutdown, in milliseconds";
    EXPECT_EQ(sim_.requests(withStatus("running")).size(), 0u);
    EXPECT_EQ(home->output(), "") << "the commands print nothing";
  }
}

TEST_F(HeartbeatE2E, NoticeCommandsExitZeroWhenTheEndpointIsDown) {
  for (const char* command : {"stop", "upgrade"}) {
    SCOPED_TRACE(command);
    // Relies on nothing listening on this loopback port, so the notice cannot be delivered. The
    // command must still end by itself with status 0.
    auto home = makeHome("http://127.0.0.1:9");
    ASSERT_TRUE(home->start({command}));
    auto status = home->waitExit(30s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited());
    EXPECT_EQ(status->code, 0);
  }
  // The simulator was reachable throughout, so a notice here would mean that the agent had ignored
  // the configured endpoint.
  EXPECT_EQ(sim_.requests(cloudsim::onRoute(cloudsim::Route::AgentStatus)).size(), 0u);
}

TEST_F(HeartbeatE2E, TerminationSignalSendsUpgradingAndExitsZero) {
  SKIP_ON_WINDOWS_AGENT(CONSOLE_EVENTS);
  auto home = startAgent();
  std::int64_t before = nowMs();
  ASSERT_TRUE(home->signal(SIGTERM));
  auto status = home->waitExit(30s);
  ASSERT_TRUE(status);
  // Tells a handled signal from the default action: an unhandled SIGTERM would end the process by
  // signal, with no exit code and no notice.
  EXPECT_TRUE(status->exited()) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0);
  auto notices = sim_.requests(withStatus("upgrading"));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_GE(timeOf(notices[0]), before);
}

// Before the signal task subscribes, a termination request takes the platform's default action:
// a stop while start-up waits for conf.json must not hang, nor leave a signal for later.
TEST_F(HeartbeatE2E, TerminationWhileWaitingForConfigurationEndsTheAgent) {
  SKIP_ON_WINDOWS_AGENT(CONSOLE_EVENTS);
  auto f = files_;
  f.conf = nullptr;  // start-up waits for conf.json
  AgentHome home(f);
  ASSERT_TRUE(home.start({}, SCALED));
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The signal may go out only once the log shows that start-up has reached its wait; sent sooner,
  // it would not test that state.
  while (home.readFile("logs/kymo.log").find("Init common config file failed") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends at its deadline, so the line is looked for once more before the signal is
  // sent.
  ASSERT_NE(home.readFile("logs/kymo.log").find("Init common config file failed"),
            std::string::npos);
  ASSERT_TRUE(home.signal(SIGTERM));
  auto status = home.waitExit(10s);
  ASSERT_TRUE(status) << "SIGTERM was held while start-up waited";
  // Here the death by signal is the expected result, unlike after start-up, where the same signal
  // leads to a notice and exit code 0.
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_TRUE(sim_.requests(cloudsim::onRoute(cloudsim::Route::AgentStatus)).empty());
}

// The default action of SIGTSTP would suspend the process and let waitExit run out, so an exit
// with code 0 shows that the agent handled the signal itself.
TEST_F(HeartbeatE2E, UserStopSignalExitsZeroWithoutNotice) {
  SKIP_ON_WINDOWS_AGENT(CONSOLE_EVENTS);
  auto home = startAgent();
  ASSERT_TRUE(home->signal(20));  // SIGTSTP on Linux
  auto status = home->waitExit(30s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->exited()) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(sim_.requests(withStatus("stopped")).size(), 0u);
  EXPECT_EQ(sim_.requests(withStatus("upgrading")).size(), 0u);
}

TEST_F(HeartbeatE2E, InterruptAndHangUpAreLoggedAndTheAgentGoesOn) {
  SKIP_ON_WINDOWS_AGENT(CONSOLE_EVENTS);
  auto home = startAgent();
  ASSERT_TRUE(home->signal(SIGINT));
  ASSERT_TRUE(home->signal(SIGHUP));
  // Taken after both signals, so a heartbeat received earlier cannot satisfy the wait below.
  auto sent = std::chrono::system_clock::now();
  auto later = sim_.waitFor(
      [&](const cloudsim::Recorded& r) { return withStatus("running")(r) && r.received > sent; },
      30s);
  EXPECT_TRUE(later) << "heartbeats go on after the signals";
  EXPECT_FALSE(home->waitExit(10ms)) << "still running";
}

TEST_F(HeartbeatE2E, VersionOfferIsDownloadedIntoTmp) {
  // The first line has 20 bytes, so the package is 100020 bytes long, and that is the "size"
  // expected in the info file.
  const std::string pkg = "agent 1.1.6 package\n" + std::string(100000, 'p');
  const std::string digest = agent::platform::toHex(agent::platform::md5(pkg));
  sim_.serveFile("/packages/agent-1.1.6.zip", pkg);
  cloudsim::HbAnswer a;
  a.version = "1.1.6";
  a.downloadUrl = sim_.baseUrl() + "/packages/agent-1.1.6.zip";
  a.md5 = digest;
  // Set before the agent starts, so that its first heartbeat is already answered with the offer.
  sim_.setDefaultReply(cloudsim::Route::AgentStatus,
                       cloudsim::Reply::json(200, cloudsim::hbResponseJson(a)));

  auto home = startAgent();
  const fs::path info = home->dir() / ".tmp" / "info";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The info file serves as the sign that the download is done, so the package is read only after
  // it has appeared.
  while (!fs::exists(info) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(info));
  // Let a few more heartbeats offer the same version: it is not fetched again.
  sim_.waitForCount(withStatus("running"), 3, 30s);

  // agent.exe names its folder from the Z: drive and joins names with '/', which Windows takes.
  const std::string pkgPath = (testsupport::windowsAgentUnderTest() ? "Z:" : "") +
                              (home->dir() / ".tmp" / "agent-1.1.6.zip").string();
  EXPECT_EQ(home->readFile(".tmp/agent-1.1.6.zip"), pkg);
  // The path goes through the JSON writer so that any character needing an escape matches what the
  // agent writes.
  EXPECT_EQ(home->readFile(".tmp/info"), R"({"version":"1.1.6","file":)" + Json(pkgPath).dump() +
                                             R"(,"size":)" + std::to_string(pkg.size()) +
                                             R"(,"md5":")" + digest + R"("})");
  // One fetch in all, although every heartbeat of the run was answered with the same offer.
  EXPECT_EQ(sim_.requests(cloudsim::onRoute(cloudsim::Route::File)).size(), 1u);
}

}  // namespace
