/*
 * Follows a pushed configuration text from its arrival to the record in the store, and the ended
 * processes it names to the queue that reports them. The first half calls the push function
 * directly, so results are ready when the call returns. The second half runs the whole service,
 * where a listener thread takes texts from a queue; there the tests wait for the last member to
 * change before they compare the record. A fake process check makes the outcome depend on the pid
 * alone, except in the one test that asks the system.
 */
#include <gtest/gtest.h>

#include "core/identity/general_config.h"
#include "core/kymo/config/config_push.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/kymo_service.h"
#include "platform/process.h"
#include "support/manual_clock.h"
#include "unit/kymo/kymo_test_util.h"

using namespace std::chrono_literals;
using agent::kymo::config::applyPushedConfig;
using agent::kymo::config::ConfigStore;
using agent::kymo::config::KYMOConfig;
using agent::kymo::model::ChProcessList;
using agent::runtime::Channel;
using kymotest::LogCapture;
using kymotest::TempAgentDir;
using kymotest::waitUntil;

namespace {

using Procs = std::vector<std::pair<std::string, int>>;
using Strings = std::vector<std::string>;

Procs processes(const KYMOConfig& c) {
  Procs out;
  for (const auto& p : c.EnableProcessList) out.emplace_back(p.Pname, p.Pid);
  return out;
}

// PIDs 1xx are running, 2xx have ended, 3xx cannot be judged.
agent::utils::Result<bool> fakeExists(std::int32_t pid) {
  // The upper range has to be tested first: with the order turned round, pid 300 would count as
  // ended and be reported instead of giving an error.
  if (pid >= 300) return agent::utils::fail("cannot read process " + std::to_string(pid));
  return pid < 200;
}

constexpr const char* kFile = R"({"Enable": false, "Endpoint": "https://m",
  "enable_processes": [{"name": "old", "pid": 101}], "specified_procs": ["old-cmd"]})";

class KymoPush : public ::testing::Test {
 protected:
  // The members already exist when this body runs, but the store reads nothing until init. The
  // file must be written first, because init on an empty folder would wait on a clock that no test
  // here advances.
  KymoPush() {
    dir.write("conf_kymo.json", kFile);
    store.init();
  }

  // Runs on the test's own thread, with no listener in between. A report of ended processes fits
  // in the queue's free space, so the call does not block although nobody is receiving.
  void push(const std::string& text) { applyPushedConfig(text, store, chProcessInfo, fakeExists); }

  TempAgentDir dir;
  LogCapture logs;
  testsupport::ManualClock clock;
  ConfigStore store{dir.str(), clock};
  Channel<ChProcessList> chProcessInfo{10};
};

}  // namespace

TEST_F(KymoPush, GoodPushSwitchesOffAndKeepsOnlyRunningProcesses) {
  // The process list travels as a string that itself holds JSON, hence the escaped quotes. Traced
  // through fakeExists, 100 and 150 are running and stay in order, 200 has ended and goes to the
  // queue, and 300 gives an error, so it is logged and neither kept nor reported.
  push(R"({"enable": false, "specified_procs": ["java", "nginx -g"], "enable_processes": )"
       R"("[{\"name\":\"alive\",\"pid\":100},{\"name\":\"gone\",\"pid\":200},)"
       R"({\"name\":\"unknown\",\"pid\":300},{\"name\":\"alive2\",\"pid\":150}]"})");
  auto c = store.current();
  EXPECT_FALSE(c->Enable);
  EXPECT_EQ(processes(*c), (Procs{{"alive", 100}, {"alive2", 150}}));
  EXPECT_EQ(c->SpecifiedProcList, (Strings{"java", "nginx -g"}));
  EXPECT_EQ(c->Endpoint, "https://m");

  auto ended = chProcessInfo.try_recv();
  ASSERT_TRUE(ended.has_value());
  ASSERT_EQ(ended->size(), 1u) << "only the ended process is reported; the unjudged one is dropped";
  // A push knows just the name and pid of an ended process; the other members stay at their empty
  // or zero values.
  const auto& info = *ended->front();
  EXPECT_EQ(info.Pid, 200);
  EXPECT_EQ(info.Pname, "gone");
  EXPECT_FALSE(info.Status);
  EXPECT_EQ(info.Cmdline, "");
  EXPECT_EQ(info.CreateTime, 0);
  EXPECT_EQ(chProcessInfo.try_recv(), std::nullopt) << "one list per push";

  EXPECT_TRUE(logs.has("Failed to check process exist, error is cannot read process 300"))
      << logs.dump();
  EXPECT_TRUE(logs.contains("Kymo config is {\"enable\": false")) << logs.dump();
}

TEST_F(KymoPush, EmptyListsEmptyBothAndEnableTurnsBackOn) {
  push(R"({"enable": false, "enable_processes": "[]", "specified_procs": []})");
  auto c = store.current();
  EXPECT_FALSE(c->Enable);
  EXPECT_TRUE(c->EnableProcessList.empty());
  EXPECT_TRUE(c->SpecifiedProcList.empty());
  EXPECT_EQ(chProcessInfo.size(), 0u) << "nothing ended, nothing reported";

  // Null is accepted in both forms, as text inside the process string and as a plain JSON value
  // for the specified list, and each reads as an empty list.
  push(R"({"ENABLE": true, "Enable_Processes": "null", "Specified_Procs": null})");
  EXPECT_TRUE(store.current()->Enable);
  EXPECT_TRUE(store.current()->EnableProcessList.empty());
}

// Pushes that stop part-way: what was applied before the failing member stays, the rest is
// unchanged, and the failure is logged with the Part's own words.
TEST_F(KymoPush, BrokenPushesStopAtTheFirstUnreadableMember) {
  struct Case {
    std::string text;
    bool enable;  // Enable after the push (the loaded record has it true)
    Procs procs;
    Strings specified;
    std::string log;  // start of the expected error line
  };
  const Procs oldProcs{{"old", 101}};
  const Strings oldSpecified{"old-cmd"};
  // The cases follow the order in which members are applied: enable, enable_processes,
  // specified_procs. An absent member stops the push just as a wrong type does, so the text
  // without enable changes nothing even though its two lists are good.
  const Case cases[] = {
      {"", true, oldProcs, oldSpecified, "Failed to parse config :[] to get enable, error is "},
      {"not json", true, oldProcs, oldSpecified,
       "Failed to parse config :[not json] to get enable, error is "},
      {R"({"enable_processes": "[]", "specified_procs": []})", true, oldProcs, oldSpecified,
       R"(Failed to parse config :[{"enable_processes": "[]", "specified_procs": []}] to get enable, error is )"},
      {R"({"enable": "false"})", true, oldProcs, oldSpecified,
       R"(Failed to parse config :[{"enable": "false"}] to get enable, error is )"},
      {R"([true])", true, oldProcs, oldSpecified,
       "Failed to parse config :[[true]] to get enable, error is "},
      // The process list as a real list instead of a string: only Enable is applied.
      {R"({"enable": false, "enable_processes": [{"name": "x", "pid": 100}], "specified_procs": []})",
       false, oldProcs, oldSpecified,
       R"(Failed to parse config :[{"enable": false, "enable_processes": [{"name": "x", "pid": 100}], "specified_procs": []}] to get enable_processes, error is )"},
      {R"({"enable": false})", false, oldProcs, oldSpecified,
       R"(Failed to parse config :[{"enable": false}] to get enable_processes, error is )"},
      {R"({"enable": false, "enable_processes": "[{\"name\": 5}]", "specified_procs": []})", false,
       oldProcs, oldSpecified, "Failed to unmarshal enable process list, error is "},
      {R"({"enable": false, "enable_processes": "not a list", "specified_procs": []})", false,
       oldProcs, oldSpecified, "Failed to unmarshal enable process list, error is "},
      // The specified list as a string holding a list: the process list is applied, not it.
      {R"({"enable": false, "enable_processes": "[{\"name\":\"n\",\"pid\":110}]", "specified_procs": "[\"a\"]"})",
       false, Procs{{"n", 110}}, oldSpecified,
       "Failed to unmarshal specified process list, error is "},
      {R"({"enable": false, "enable_processes": "[]"})", false, Procs{}, oldSpecified,
       R"(Failed to parse config :[{"enable": false, "enable_processes": "[]"}] to get specified_procs, error is )"},
  };
  for (const auto& tc : cases) {
    // Puts the starting values back each round. Without this, a case that applies its process
    // list, such as n with pid 110, would leave it for the next case to find.
    store.update([](KYMOConfig& c) {
      c.Enable = true;
      c.EnableProcessList = {{"old", 101}};
      c.SpecifiedProcList = {"old-cmd"};
    });
    // The log keeps growing over the rounds and two cases expect the same words, so the check is
    // for one more line, not for a total of one.
    const auto errorsBefore = logs.count(tc.log);
    push(tc.text);
    auto c = store.current();
    EXPECT_EQ(c->Enable, tc.enable) << tc.text;
    EXPECT_EQ(processes(*c), tc.procs) << tc.text;
    EXPECT_EQ(c->SpecifiedProcList, tc.specified) << tc.text;
    EXPECT_EQ(logs.count(tc.log), errorsBefore + 1) << tc.text << "\n" << logs.dump();
    // The pids that get as far as the process check are below 200, so nothing has ended and no
    // list may be queued.
    EXPECT_EQ(chProcessInfo.size(), 0u) << tc.text;
  }
}

TEST_F(KymoPush, ReloadAfterAPushKeepsThePushedValues) {
  push(R"({"enable": false, "enable_processes": "[{\"name\":\"p\",\"pid\":120}]",
           "specified_procs": ["pushed"]})");
  dir.write("conf_kymo.json", R"({"Enable": true, "Endpoint": "https://new",
    "enable_processes": [{"name": "file", "pid": 130}], "specified_procs": ["file"]})");
  auto c = store.reload();
  EXPECT_FALSE(c->Enable);
  EXPECT_EQ(processes(*c), (Procs{{"p", 120}}));
  EXPECT_EQ(c->SpecifiedProcList, Strings{"pushed"});
  EXPECT_EQ(c->Endpoint, "https://new");
}

// The service as the manager drives it: Init loads both files and sets the plug-ins' instance id
// variable, Start runs the push listener, and destroying the service stops every task.
class KymoServiceTest : public ::testing::Test {
 protected:
  KymoServiceTest() {
    dir.write("conf.json", R"({"InstanceId": "i-kymo-test", "ProjectId": "p-1",
      "MetadataEndpoint": "http://127.0.0.1:9"})");
    dir.write("conf_kymo.json", kFile);
    // A wrong value is planted so that the Init test passes only if the variable is really
    // overwritten.
    agent::platform::setEnv(agent::kymo::KYMO_INSTANCE_ID_ENV, "stale");
  }

  static agent::kymo::config::KymoConfigPtr current(agent::kymo::KymoService& service) {
    return service.config().get();
  }

  TempAgentDir dir;
  LogCapture logs;
  testsupport::ManualClock clock;                  // no timed task of the service comes due
  testsupport::TestContext ctx{dir.str(), clock};  // reads the files at first use
  // This initialiser runs before the constructor body has written the two files. It works because
  // ctx does not read them until first use; an earlier read would find an empty folder.
  Channel<std::string>& pushes = ctx.get().queues.kymoConfig;
};

TEST_F(KymoServiceTest, InitLoadsTheConfigurationAndSetsTheInstanceIdVariable) {
  agent::kymo::KymoService service(ctx.get(), fakeExists);
  service.Init();
  // The variable's name is spelled out instead of using KYMO_INSTANCE_ID_ENV, so a change to the
  // constant shows up here.
  EXPECT_EQ(agent::platform::getEnv("KYMO_EVN_INSTANCE_ID"), "i-kymo-test");
  auto c = current(service);
  EXPECT_TRUE(c->Enable) << "the file says false; the first load says true";
  EXPECT_EQ(c->Endpoint, "https://m");
}

TEST_F(KymoServiceTest, StartAppliesPushesAndReportsEndedProcessesOnItsQueue) {
  // No sender: the test takes the queue's lists itself.
  agent::kymo::KymoService service(ctx.get(), fakeExists, {.processInfoSend = nullptr});
  service.Init();
  EXPECT_EQ(service.getchProcessInfo().capacity(), 10u);
  EXPECT_EQ(service.getchPluginData().capacity(), 100u);
  EXPECT_EQ(service.getchCustomMonitorData().capacity(), 100u);
  EXPECT_EQ(service.getchEventData().capacity(), 100u);
  EXPECT_EQ(&service.getchProcessInfo(), &service.getchProcessInfo());
  service.Start();

  // An unreadable push goes first to show that the listener logs it and carries on with the next
  // one.
  pushes.send("");
  pushes.send(R"({"enable": false, "specified_procs": ["x"],
    "enable_processes": "[{\"name\":\"a\",\"pid\":100},{\"name\":\"b\",\"pid\":201}]"})");
  auto ended = service.getchProcessInfo().recv_for(10s);
  ASSERT_TRUE(ended.has_value()) << logs.dump();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ(ended->front()->Pid, 201);
  // The ended report goes out before the lists are replaced: wait for the last member.
  ASSERT_TRUE(waitUntil([&] { return current(service)->SpecifiedProcList == Strings{"x"}; }));
  auto c = current(service);
  EXPECT_FALSE(c->Enable);
  EXPECT_EQ(processes(*c), (Procs{{"a", 100}}));
  EXPECT_EQ(c->SpecifiedProcList, Strings{"x"});
  EXPECT_EQ(logs.count("Failed to parse config :[] to get enable, error is "), 1u) << logs.dump();
}

TEST_F(KymoServiceTest, TheDefaultServiceListensOnTheHeartbeatQueueAndAsksTheSystem) {
  // No process check is passed in, so the service uses its own. The test's own pid is certain to
  // be running while the push is handled.
  agent::kymo::KymoService service(ctx.get(), agent::kymo::KymoTasks{.processInfoSend = nullptr});
  service.Init();
  service.Start();
  const int self = agent::platform::processId();
  // No system hands out the largest 32-bit PID.
  pushes.send(
      R"({"enable": true, "specified_procs": [], "enable_processes": "[{\"name\":\"me\",\"pid\":)" +
      std::to_string(self) + R"(},{\"name\":\"none\",\"pid\":2147483647}]"})");
  auto ended = service.getchProcessInfo().recv_for(10s);
  ASSERT_TRUE(ended.has_value()) << logs.dump();
  ASSERT_EQ(ended->size(), 1u);
  EXPECT_EQ(ended->front()->Pid, 2147483647);
  // The loaded record has one specified command, so an empty list shows that the last member of
  // the push has been applied.
  ASSERT_TRUE(waitUntil([&] { return current(service)->SpecifiedProcList.empty(); }));
  EXPECT_EQ(processes(*current(service)), (Procs{{"me", self}}));
}

TEST_F(KymoServiceTest, DestroyingTheServiceUnblocksATaskWaitingOnAFullQueue) {
  {
    agent::kymo::KymoService service(ctx.get(), fakeExists, {.processInfoSend = nullptr});
    service.Init();
    service.Start();
    auto& queue = service.getchProcessInfo();
    // Nothing drains the queue yet: fill it, then make the listener wait to add one more.
    while (queue.try_send(ChProcessList{})) {
    }
    // Pid 202 counts as ended, so the listener has a list to send while the queue is full. It
    // blocks in that send, and only closing the queue can release it before the join in the
    // destructor.
    pushes.send(R"({"enable": false, "enable_processes": "[{\"name\":\"b\",\"pid\":202}]",
                    "specified_procs": []})");
    // Enable is applied just before the ended process is queued.
    ASSERT_TRUE(waitUntil([&] { return !current(service)->Enable; }));
  }  // must return: the destructor closes the queue and joins the listener
  SUCCEED();
}
