// The busiest processes, the process-information body and its tasks.
#include <gtest/gtest.h>

#include <map>

#include "core/identity/general_config.h"
#include "core/kymo/collectors/process_hash.h"
#include "core/kymo/procinfo/process_info_db.h"
#include "core/kymo/procinfo/tasks.h"
#include "core/kymo/procinfo/top5.h"
#include "core/utils/text/json.h"
#include "support/manual_clock.h"
#include "unit/kymo/kymo_test_util.h"
#include "unit/process/fake_process_source.h"

using namespace agent::kymo;
using namespace agent::kymo::procinfo;
using kymotest::LogCapture;
using namespace std::chrono_literals;
namespace platform = agent::platform;

namespace {

using processtest::err;
using processtest::procStat;

// The process tables of a top-process measurement: passes, single-process reads and a clock
// that the measuring wait advances.
class FakeTable {
 public:
  // Auto-advance lets the 60 s measuring wait complete by moving the manual clock, so the tests do
  // not really sleep.
  FakeTable() { clock.setAutoAdvance(true); }
  processtest::FakeProcessSource source;
  testsupport::ManualClock clock;
  // Valid only while the source holds a list. Once firstPass has been replaced by an error, as in
  // the failing case below, this must not be called.
  std::vector<platform::ProcessStat>& firstPass() { return *source.firstPass; }
  std::vector<platform::ProcessStat>& secondPass() { return *source.secondPass; }

  // A process alive through both passes that used `cpu` percent of a processor over 60 s.
  void add(int pid, double cpuPercent, std::int64_t created = 1000) {
    const std::string name = "p" + std::to_string(pid);
    firstPass().push_back(procStat(pid, 100, created, 0, name));
    secondPass().push_back(procStat(pid, 100 + cpuPercent * 60 / 100, created, 0, name));
    source.stats[pid] = secondPass().back();
    source.names[pid] = "name" + std::to_string(pid) + ".exe";
    source.cmdlineOf[pid] = "cmd " + std::to_string(pid);
  }
};

// Keeps the order of the list, so comparisons also check the ranking.
std::vector<int> pids(const model::ChProcessList& list) {
  std::vector<int> out;
  for (const auto& p : list) out.push_back(p->Pid);
  return out;
}

}  // namespace

TEST(KymoTop5, TakesTheFiveBusiestOverTheMeasuringWindow) {
  FakeTable t;
  // PIDs 10 to 17 take these values in order, so the ranking is 16 (99), 11 (80), 14 (55), 13
  // (30), 15 (12).
  const double cpu[] = {5, 80, 0, 30, 55, 12, 99, 1};
  for (int i = 0; i < 8; ++i) t.add(10 + i, cpu[i]);
  // At 70 percent this process would rank third. Its creation time of 5000 no longer matches the
  // 6000 set below, so it is passed over and PID 15 moves up to complete the five.
  t.add(30, 70, 5000);
  t.firstPass().push_back(procStat(31, 0, 1000, 0, "p31"));   // ends during the minute
  t.secondPass().push_back(procStat(32, 0, 1000, 0, "p32"));  // starts during the minute
  t.source.stats[30].createTimeMs = 6000;                     // PID 30 now names another process

  LogCapture logs;
  auto top = GetTop5CpuProcessList(t.source, t.clock, 60s);
  // Exactly one wait, of the full window, lies between the two passes.
  ASSERT_EQ(t.clock.waits(), std::vector<agent::runtime::SteadyClock::duration>{60s});
  EXPECT_EQ(pids(top), (std::vector<int>{16, 11, 14, 13, 15}));
  const auto& busiest = *top.front();
  // The name comes from the single-process read, not from the passes, where it is "p16".
  EXPECT_EQ(busiest.Pname, "name16.exe");
  EXPECT_EQ(busiest.Cmdline, "cmd 16");
  EXPECT_EQ(busiest.CreateTime, 1000);
  EXPECT_TRUE(busiest.Status);
  EXPECT_TRUE(
      logs.has("GetTop5CpuProcessList get cpu percent failed(PID:31) and error is: the "
               "process ended during the measurement. Maybe the process has died in most "
               "cases."))
      << logs.dump();
  EXPECT_TRUE(
      logs.contains("Top 5 process list is:  {PID is 16, Pname is name16.exe, Cmdline is "
                    "cmd 16, CreateTime is 1000} {PID is 11,"));
  // This message carries the measured percentage but an empty command line and a zero creation
  // time, unlike the final list above.
  EXPECT_TRUE(logs.contains("CPU percent is 99.000000, Cmdline is , CreateTime is 0}"));
}

// The three unreadable details are not treated alike. Without a creation time the process cannot
// be matched to the measured one and is left out, while a missing name or command line leaves an
// empty string and the process stays.
TEST(KymoTop5, UnreadableDetailsShortenOrBlankTheList) {
  FakeTable t;
  t.add(1, 50);
  t.add(2, 40);
  t.add(3, 30);
  t.source.stats.erase(2);  // creation time unreadable: skipped
  t.source.names.erase(3);
  t.source.cmdlineOf.erase(3);
  auto top = GetTop5CpuProcessList(t.source, t.clock, 60s);
  EXPECT_EQ(pids(top), (std::vector<int>{1, 3}));
  EXPECT_EQ(top[1]->Pname, "");
  EXPECT_EQ(top[1]->Cmdline, "");
}

TEST(KymoTop5, EqualUseMayComeInEitherOrder) {
  FakeTable t;
  t.add(1, 10);
  t.add(2, 10);
  auto top = GetTop5CpuProcessList(t.source, t.clock, 60s);
  auto got = pids(top);
  // Sorting removes the order of the tie, which the ranking does not promise.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(KymoTop5, NoListGivesAnEmptyResult) {
  LogCapture logs;
  FakeTable failing;
  // A failed first pass ends the call before the wait, so no time is spent measuring.
  failing.source.firstPass = err<std::vector<platform::ProcessStat>>("open /proc: denied");
  EXPECT_TRUE(GetTop5CpuProcessList(failing.source, failing.clock, 60s).empty());
  EXPECT_TRUE(
      logs.has("GetTop5CpuProcessList get all process failed and error is: open /proc: "
               "denied"));
  EXPECT_TRUE(failing.clock.waits().empty());

  // An empty table is reported with its own message, distinct from a failure to read it.
  FakeTable empty;
  EXPECT_TRUE(GetTop5CpuProcessList(empty.source, empty.clock, 60s).empty());
  EXPECT_TRUE(logs.has("GetTop5CpuProcessList returns all process as empty"));

  FakeTable stopped;
  stopped.add(1, 50);
  std::stop_source stop;
  // Stop is requested before the call. The process at 50 percent would otherwise be listed, so the
  // empty result comes from the stop.
  stop.request_stop();
  EXPECT_TRUE(GetTop5CpuProcessList(stopped.source, stopped.clock, 60s, stop.get_token()).empty());
}

TEST(KymoTop5, LongCommandLinesAreCutTo4093BytesAndAnEllipsis) {
  // The limit is inclusive: 4096 bytes pass untouched. A longer line keeps 4093 bytes and gains
  // three dots, which makes 4096 again.
  EXPECT_EQ(cutCmdline(std::string(4096, 'a')), std::string(4096, 'a')) << "4096 bytes fit";
  auto cut = cutCmdline(std::string(5000, 'a'));
  EXPECT_EQ(cut.size(), 4096u);
  EXPECT_EQ(cut, std::string(4093, 'a') + "...");
  // A two-byte character straddling byte 4093 is left out whole.
  auto wide = cutCmdline(std::string(4092, 'a') + "\xC3\xA9" + std::string(100, 'b'));
  // The two-byte character fills bytes 4093 and 4094, so cutting after 4093 would split it.
  // Dropping it gives 4092 + 3 = 4095 bytes, one under the limit.
  EXPECT_EQ(wide, std::string(4092, 'a') + "...");

  // Checks that the list itself applies the cut, not just the helper.
  FakeTable t;
  t.add(7, 50);
  t.source.cmdlineOf[7] = std::string(5000, 'x');
  auto top = GetTop5CpuProcessList(t.source, t.clock, 60s);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]->Cmdline, std::string(4093, 'x') + "...");
}

// An empty list is written as null rather than []. The first hash is compared with a literal, so a
// change to how it is computed shows up here, and the second ties the body to GenerateHashID with
// the name and the PID.
TEST(KymoProcessInfoDB, HashesEachProcessAndWritesNullForNone) {
  EXPECT_EQ(processInfoDBJson({}, "i-42"), R"({"instance_id":"i-42","processes":null})");
  auto a = std::make_shared<model::ProcessInfo>(model::ProcessInfo{42, "agent.exe", true, "x", 7});
  auto b = std::make_shared<model::ProcessInfo>(model::ProcessInfo{9, "<b>&", false, "", 0});
  auto db = BuildProcessInfoByList({a, b}, "i-42");
  EXPECT_EQ(db.InstanceID, "i-42");
  ASSERT_EQ(db.Processes.size(), 2u);
  EXPECT_EQ(db.Processes[0].ProcessHashID, "1d719e29bbb42884bd75bd8e399b40ea");
  EXPECT_EQ(db.Processes[1].ProcessHashID, collectors::GenerateHashID("<b>&", 9));
  // Changing the shared record after the build must not reach the finished body.
  a->Pname = "changed";
  EXPECT_EQ(db.Processes[0].Info.Pname, "agent.exe") << "a copy of the record";
  EXPECT_EQ(
      toJson(db),
      R"({"instance_id":"i-42","processes":[{"process_hashid":"1d719e29bbb42884bd75bd8e399b40ea",)"
      R"("info":{"pid":42,"name":"agent.exe","status":true,"cmdline":"x","create_time":7}},)"
      R"({"process_hashid":")" +
          db.Processes[1].ProcessHashID +
          R"(","info":{"pid":9,"name":"\u003cb\u003e\u0026","status":false,"cmdline":"",)"
          R"("create_time":0}}]})");
}

TEST(KymoProcessInfoTasks, TheTopTickQueuesEvenAnEmptyListAndTheSenderDrainsTheQueue) {
  LogCapture logs;
  ProcessInfoChan ch(10);
  FakeTable empty;
  // True means the tick ran to its end, not that it found processes. The empty list is queued as
  // well.
  ASSERT_TRUE(topProcessTick({}, empty.source, empty.clock, 60s, ch));
  EXPECT_TRUE(logs.has("GetTop5CpuProcessList starts"));
  FakeTable busy;
  busy.add(5, 20);
  ASSERT_TRUE(topProcessTick({}, busy.source, busy.clock, 60s, ch));
  ASSERT_EQ(ch.size(), 2u);

  std::vector<model::ChProcessList> sent;
  // Closing first lets the sender return once it has drained the queue. The two lists queued
  // before the close are still delivered, in order.
  ch.close();
  SendProcessInfoTask({}, ch, [&](const model::ChProcessList& l) { sent.push_back(l); });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].empty());
  EXPECT_EQ(pids(sent[1]), std::vector<int>{5});

  std::stop_source stop;
  stop.request_stop();
  ProcessInfoChan open(10);
  // The same busy table queued a list earlier, so the stop token accounts for both the false
  // result and the empty queue.
  EXPECT_FALSE(topProcessTick(stop.get_token(), busy.source, busy.clock, 60s, open));
  EXPECT_EQ(open.size(), 0u) << "nothing is queued once stopped";
}
