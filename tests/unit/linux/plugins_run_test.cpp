// Plug-in programs run for real: what each kind of run returns and logs for good and bad
// programs, the time limit and its kill, the output cap, and the schedulers (at most two per
// type, runs that overlap, programs killed when the plug-ins are stopped).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/kymo/plugins/commands.h"
#include "core/kymo/plugins/plugin_config.h"
#include "core/kymo/plugins/scheduler.h"
#include "platform/files.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
namespace plugins = agent::kymo::plugins;
namespace fs = std::filesystem;
using plugins::EachPluginConfig;
using plugins::RunSettings;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::waitUntil;

namespace {

// Far above what a healthy script takes; reached only when something is wrong.
constexpr auto GENEROUS = 60s;

// Signal 0 delivers nothing and just tests whether the PID exists. EPERM still means a live
// process, hence the test for ESRCH. A zombie also counts as alive, so false proves that the
// process was reaped as well as killed.
bool alive(int pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Listing the folder opens a descriptor that is itself counted. It adds the same amount to every
// call, so two results can be compared, but a single one is not exact.
std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The PID in the first logged message that matches `pattern` (one capture group), or -1.
int pidLogged(const LogCapture& logs, const std::string& pattern) {
  // The search matches anywhere in a message, so a caller that means the whole message must anchor
  // with ^ and $. The group has to capture digits, since std::stoi throws on anything else.
  std::regex re(pattern);
  for (const auto& line : logs.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, re)) return std::stoi(m[1].str());
  }
  return -1;
}

// googletest builds a new fixture for each test, so scripts, PID files and captured messages do
// not carry over. Within one test the messages pile up, which is why tests call logs.clear()
// between runs whose messages they tell apart.
class PluginRun : public ::testing::Test {
 protected:
  // An executable shell script in the agent's directory; returns its path.
  std::string script(const std::string& name, const std::string& body) const {
    std::string path = dir.write(name, "#!/bin/sh\n" + body + "\n");
    // Sets exactly 0700: the execute bit is needed to start the program, and a write bit for group
    // or others would have it refused before it ran.
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // The numbers are visible in the log: the kill message prints path, period, type and count, as
  // in "slow.sh 60 Agent 5", so changing them here breaks the text expected there.
  EachPluginConfig entry(const std::string& path, const std::string& type = "Agent") const {
    return {.Path = path, .Crontime = 60, .Type = type, .MaxTimeoutProcNum = 5};
  }

  RunSettings settings(std::chrono::milliseconds limit = GENEROUS) const {
    RunSettings s;
    s.workDir = dir.str();
    s.limit = limit;
    // `limit` is what ends a run, while this is the number put into the kill message. A run cut
    // off after 300 ms is therefore still logged as "300 seconds".
    s.limitSeconds = 300;
    return s;
  }

  TempDir dir{"plugins"};
  LogCapture logs;
};

}  // namespace

TEST_F(PluginRun, DefaultTypeForwardsWhatAZeroExitPrintedAndNothingOtherwise) {
  struct Case {
    const char* name;
    std::string body;
    bool forwarded;
    std::size_t metrics;
    std::string log;  // a message part that must appear
  };
  // The exit status decides whether there is a result, and the output decides what is in it. Exit
  // 0 with nothing or with garbage still gives a value with no metrics, while a valid document
  // followed by exit 3 gives none. In "partial" the second name is a number, so that element is
  // dropped and the first kept: one metric.
  const std::vector<Case> cases = {
      {"good",
       R"(echo '{"collect_time": 1234, "data": [{"metric_name": "m", "metric_value": 1}]}')", true,
       1, "Plugin output is: {\"collect_time\":1234,"},
      {"empty", "exit 0", true, 0, "Plugin read all stdout but get empty"},
      {"garbage", "echo 'not json at all'", true, 0, "Plugin unmarshal result error: "},
      {"partial", R"(echo '{"data": [{"metric_name": "a"}, {"metric_name": 5}]}')", true, 1,
       "Plugin unmarshal result error: "},
      {"non-zero", R"(echo '{"collect_time": 1, "data": []}'; exit 3)", false, 0,
       "process finished with error: exit status 3"},
  };
  for (const auto& c : cases) {
    logs.clear();
    auto got = plugins::PluginCmd(entry(script(std::string(c.name) + ".sh", c.body)), settings());
    ASSERT_EQ(got.has_value(), c.forwarded) << c.name << "\n" << logs.dump();
    if (got) {
      EXPECT_EQ(got->Data.size(), c.metrics) << c.name;
    }
    EXPECT_TRUE(logs.contains(c.log)) << c.name << "\n" << logs.dump();
    if (c.forwarded) {
      EXPECT_GT(pidLogged(logs, R"(^Plugin\(PID:(\d+)\) process finished successfully$)"), 0)
          << c.name << "\n"
          << logs.dump();
    }
  }
}

TEST_F(PluginRun, OtherKindsReturnTheirListOnAZeroExit) {
  auto custom = plugins::CustomMonitorPluginCmd(
      entry(script("cm.sh", R"(echo '[{"metric": {"namespace": "N", "metric_name": "m"},
        "ttl": 5, "collect_time": 9, "value": 1.5, "unit": "u"}]')"),
            "Custom Monitor"),
      settings());
  ASSERT_TRUE(custom.has_value()) << logs.dump();
  ASSERT_EQ(custom->size(), 1u);
  EXPECT_EQ((*custom)[0].Metric.MetricName, "m");
  EXPECT_TRUE(logs.contains("Custom monitor plugin original output is: [{")) << logs.dump();
  EXPECT_TRUE(logs.contains("Custom monitor plugin unmarshal output is: [{")) << logs.dump();

  logs.clear();
  // `true` exits with 0 and prints nothing, so the result is present but empty. This kind reports
  // the missing output as an unmarshal error, whereas the event kind below has a warning of its
  // own for it.
  auto empty = plugins::CustomMonitorPluginCmd(entry(script("cm0.sh", "true"), "Custom Monitor"),
                                               settings());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(logs.contains("Custom monitor plugin unmarshal error: ")) << logs.dump();

  logs.clear();
  auto events = plugins::EventPluginCmd(
      entry(script("ev.sh", R"(echo '[{"event_name": "e", "time": 3, "detail": {}}]')"), "Event"),
      settings());
  ASSERT_TRUE(events.has_value()) << logs.dump();
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].EventName, "e");
  EXPECT_TRUE(logs.contains("Event plugin(PID:")) << logs.dump();

  logs.clear();
  auto none = plugins::EventPluginCmd(entry(script("ev0.sh", "true"), "Event"), settings());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(
      logs.has(spdlog::level::warn, "Event plugin read all stdout but get empty(normal event)"));
}

// A missing file is found before any start is tried and has its own message. A file without an
// execute bit and a folder both exist, so they get as far as the start and fail there.
TEST_F(PluginRun, ProgramsThatCannotRunAreLoggedAndGiveNothing) {
  const std::string missing = dir.file("missing.sh");
  EXPECT_FALSE(plugins::PluginCmd(entry(missing), settings()));
  EXPECT_TRUE(logs.has(spdlog::level::err, "Plugin not exist: " + missing)) << logs.dump();

  std::string plain = dir.write("plain.sh", "#!/bin/sh\necho '{}'\n");
  // Mode 0600 lacks every execute bit, which stops even root from running the file, and it gives
  // others no write access, so the failure is that of the start and not a refusal.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(plugins::EventPluginCmd(entry(plain, "Event"), settings()));
  EXPECT_TRUE(logs.anyStartsWith(spdlog::level::err, "Event plugin execute cmd Start error: "))
      << logs.dump();

  EXPECT_FALSE(plugins::CustomMonitorPluginCmd(entry(dir.str(), "Custom Monitor"), settings()));
  EXPECT_TRUE(
      logs.anyStartsWith(spdlog::level::err, "Custom monitor plugin execute cmd Start error: "))
      << logs.dump();
}

TEST_F(PluginRun, RunsInTheAgentsDirectoryWithItsEnvironmentAndARelativePathFromThere) {
  // Set in the test's own process, so the program can see it only by inheriting the environment.
  agent::platform::setEnv("KYMO_EVN_INSTANCE_ID", "i-plugin-env");
  // The three %s are filled in order with the variable, the physical working directory and the
  // number of arguments, so one run reports all three through its metrics.
  script("env.sh", R"sh(printf '{"data": [{"metric_name": "%s", "metric_prefix": "%s"}, )sh"
                   R"sh({"metric_name": "args%s"}]}' "$KYMO_EVN_INSTANCE_ID" "$(pwd -P)" "$#")sh");
  auto got = plugins::PluginCmd(entry("env.sh"), settings());
  ASSERT_TRUE(got.has_value()) << logs.dump();
  ASSERT_EQ(got->Data.size(), 2u) << logs.dump();
  EXPECT_EQ(got->Data[0].MetricName, "i-plugin-env");
  // `pwd -P` resolves symbolic links, so the expected folder has to be resolved too, or a linked
  // temporary directory would not match.
  EXPECT_EQ(got->Data[0].MetricPrefix, fs::canonical(dir.path()).string());
  EXPECT_EQ(got->Data[1].MetricName, "args0");
}

TEST_F(PluginRun, ARunPastItsLimitIsKilledWithWhatItStartedAndReaped) {
  const std::string childPid = dir.file("child.pid");
  // The script prints a valid document before it blocks in `wait`, so the empty result comes from
  // the kill and not from a lack of output. The background sleep writes down its PID so that its
  // end can be checked separately.
  auto e = entry(script("slow.sh", "sleep 30 & echo $! > '" + childPid +
                                       "'\necho '{\"collect_time\": 1, \"data\": []}'\nwait"));
  auto got = plugins::PluginCmd(e, settings(300ms));
  EXPECT_FALSE(got.has_value()) << "its output is never forwarded";
  EXPECT_TRUE(logs.contains("Plugin({" + e.Path +
                            " 60 Agent 5}) has not returned output for 300 "
                            "seconds, so kill it(PID:"))
      << logs.dump();
  const int pid = pidLogged(logs, R"(^Kill plugin\(PID:(\d+)\) successfully$)");
  ASSERT_GT(pid, 0) << logs.dump();
  // Checked without waiting: the program must already be reaped when the call returns.
  EXPECT_FALSE(alive(pid)) << "killed and reaped, not left a zombie";
  EXPECT_FALSE(logs.contains("process finished")) << logs.dump();

  std::string text = testsupport::readText(childPid);
  ASSERT_FALSE(text.empty());
  const int grandchild = std::stoi(text);
  // The sleep is not a child of this process, so whoever inherits it does the reaping. Until that
  // happens its PID still exists, hence the wait.
  EXPECT_TRUE(waitUntil([&] { return !alive(grandchild); }, GENEROUS))
      << "what the plug-in started went with it";
}

TEST_F(PluginRun, AProgramThatLeavesABackgroundChildIsDoneWhenItExits) {
  const std::string childPid = dir.file("bg.pid");
  // The sleep inherits standard output, so the pipe does not reach its end when the script exits.
  // A run that waited for end of file would last the full 30 seconds of the sleep; the exit of the
  // script has to be what completes it.
  auto got = plugins::EventPluginCmd(
      entry(script("fork.sh", "sleep 30 & echo $! > '" + childPid +
                                  "'\necho '[{\"event_name\": \"forked\"}]'"),
            "Event"),
      settings());
  ASSERT_TRUE(got.has_value()) << logs.dump();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].EventName, "forked");
  EXPECT_FALSE(logs.contains("so kill it")) << logs.dump();
  // The background sleep still holds the output pipe; it was started by this test, so it goes.
  std::string text = testsupport::readText(childPid);
  ASSERT_FALSE(text.empty());
  ::kill(std::stoi(text), SIGKILL);
}

TEST_F(PluginRun, OutputBeyondTheCapIsDrainedAndDropped) {
  auto s = settings();
  s.maxOutputBytes = 64 * 1024;
  // 1 MiB of one document: the program is never blocked on a full pipe, and what is kept is cut.
  auto got = plugins::PluginCmd(
      entry(script("big.sh", R"(printf '{"data": ['; head -c 1048576 /dev/zero | tr '\0' ' ';)"
                             R"( printf ']}')")),
      s);
  // The cap limits what is kept, not whether the run counts. Of the 1,048,588 bytes printed, the
  // first 65,536 are the 10 of `{"data": [` and 65,526 blanks. The closing brackets are lost, so
  // parsing fails and a zero exit still gives a value without metrics.
  ASSERT_TRUE(got.has_value()) << logs.dump();
  EXPECT_TRUE(got->Data.empty());
  EXPECT_TRUE(logs.contains("printed more than 65536 bytes")) << logs.dump();
  EXPECT_TRUE(logs.contains("Plugin unmarshal result error: ")) << logs.dump();
}

TEST_F(PluginRun, RunsOfEveryOutcomeLeaveNoDescriptorOpen) {
  const std::string good = script("good.sh", "echo '[]'");
  const std::string bad = script("bad.sh", "echo 'x' >&2; exit 1");
  // `exec` turns the shell into the sleep, so the run consists of a single process when it is
  // killed at its limit.
  const std::string slow = script("sleepy.sh", "exec sleep 30");
  const std::size_t before = openDescriptors();
  // Each round covers success, a failing exit, a kill at the limit and a program that does not
  // exist. Three rounds make a descriptor lost per run add up instead of showing as a single one.
  for (int i = 0; i < 3; ++i) {
    plugins::EventPluginCmd(entry(good, "Event"), settings());
    plugins::EventPluginCmd(entry(bad, "Event"), settings());
    plugins::EventPluginCmd(entry(slow, "Event"), settings(50ms));
    plugins::EventPluginCmd(entry(dir.file("nothing"), "Event"), settings());
  }
  EXPECT_EQ(openDescriptors(), before);
}

// --- Schedulers -----------------------------------------------------------------------------

namespace {

// The plug-in list and programs of one agent directory ("home"), with periods shortened: the
// 60-second floor becomes 100 ms.
class PluginHostTest : public ::testing::Test {
 protected:
  // Passed to the host to scale its times: 60 s / 600 = 100 ms, and a crontime of 600 becomes 1 s.
  // The division is on whole milliseconds, so anything below 600 ms would become 0.
  static std::chrono::milliseconds fast(std::chrono::milliseconds d) { return d / 600; }

  std::string home() const { return dir.file("home"); }

  // A program that records each start in "<name>.runs" and prints `output`.
  std::string program(const std::string& name, const std::string& output) const {
    std::string path =
        dir.write("home/" + name + ".sh", "#!/bin/sh\necho run >> '" + dir.file(name + ".runs") +
                                              "'\necho '" + output + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // A program that never started has left no file. The stream then fails to open, the loop ends at
  // once and the count is 0, so "never run" needs no special case.
  std::size_t runsOf(const std::string& name) const {
    std::ifstream in(dir.file(name + ".runs"));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  struct Listed {
    std::string path, type;
    int crontime = 60;
  };
  // Paths and types are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  void writeList(const std::vector<Listed>& entries) const {
    std::string list = R"({"plugins": [)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
      list += std::string(i ? "," : "") + R"({"path": ")" + entries[i].path + R"(", "crontime": )" +
              std::to_string(entries[i].crontime) + R"(, "type": ")" + entries[i].type +
              R"(", "max_timeout_proc_num": 5})";
    }
    // The list lies in a "plugins" folder beside the agent's directory, not inside it; the host is
    // given "home" and finds the list from there. It has to be written before collection starts.
    dir.write("plugins/conf.json", list + "]}");
  }

  TempDir dir{"plugin-host"};
  LogCapture logs;
  // The channels belong to the fixture, while each test creates its host as a local. The host is
  // therefore destroyed first, and its schedulers do not outlive the channels they send to.
  plugins::EventDataChan events{100};
  plugins::PluginDataChan metrics{100};
  plugins::CustomMonitorDataChan custom{100};
};

}  // namespace

TEST_F(PluginHostTest, OnlyTheFirstTwoEntriesOfATypeRunAndUnknownTypesNever) {
  // Order in the list matters: e1 and e2 are the first two of type Event although another entry
  // stands between them, which leaves e3 as the one too many. "agent" in lower case is an unknown
  // type, while an empty type is run as the default kind, which is how m1 delivers its metric.
  writeList({{program("e1", R"([{"event_name": "e1"}])"), "Event"},
             {program("lower", R"({"data": []})"), "agent"},
             {program("e2", R"([{"event_name": "e2"}])"), "Event"},
             {program("e3", R"([{"event_name": "e3"}])"), "Event"},
             {program("m1", R"({"collect_time": 5, "data": []})"), ""}});
  plugins::PluginHost host(home(), agent::runtime::systemClock(), fast);
  host.collectDefault(true, metrics);
  host.collectCustomMonitor(true, custom);
  host.collectEvent(true, events);

  std::map<std::string, int> seen;
  ASSERT_TRUE(waitUntil(
      [&] {
        while (auto list = events.try_recv()) {
          for (const auto& e : *list) ++seen[e.EventName];
        }
        // operator[] creates the entries for e1 and e2 but not one for e3, so the later
        // seen.count("e3") stays 0 unless an e3 event really arrived. Waiting for three runs of
        // both gives a wrongly scheduled e3 several periods in which to show up.
        return seen["e1"] >= 3 && seen["e2"] >= 3;
      },
      GENEROUS))
      << logs.dump();
  auto metric = metrics.recv_for(GENEROUS);
  ASSERT_TRUE(metric.has_value());
  EXPECT_EQ((*metric)->CollectTime, 5);

  EXPECT_EQ(seen.count("e3"), 0u);
  EXPECT_EQ(runsOf("e3"), 0u) << "ticked three times beside the first two, never run";
  EXPECT_EQ(runsOf("lower"), 0u);
  EXPECT_TRUE(logs.contains("Plugin type is event, info is {")) << logs.dump();
  // One such line is logged for each event entry taken on, so e3 is absent here as well as from
  // the runs.
  EXPECT_EQ(logs.count("Plugin type is event, info is {"), 2u);
  EXPECT_FALSE(logs.contains("Event plugin config is empty."));
}

TEST_F(PluginHostTest, DisabledOrEmptyStartsNothing) {
  writeList({{program("m1", R"({"data": []})"), "Agent"}});
  // The list does hold a usable default entry, so it is the switch alone that keeps it from
  // starting. The event call below is the reverse: switched on, with no entry of its type.
  plugins::PluginHost host(home(), agent::runtime::systemClock(), fast);
  host.collectDefault(false, metrics);
  host.collectEvent(true, events);
  EXPECT_TRUE(logs.has(spdlog::level::info, "Event plugin config is empty.")) << logs.dump();
  EXPECT_FALSE(logs.contains("Plugin is default type")) << logs.dump();
}

TEST_F(PluginHostTest, RunsOverlapWhenAProgramOutlastsItsPeriod) {
  // Each run stays well past the 100 ms period (but inside its 500 ms limit) and marks itself
  // while alive: two marks at once show a run started while another was still going.
  const std::string marks = dir.file("alive");
  fs::create_directories(marks);
  // `$$` stands outside the quotes so that the shell expands it: each run creates and removes a
  // mark named after its own PID, and overlapping runs do not share one. The sleep of 0.3 s spans
  // three periods of 100 ms.
  std::string path =
      dir.write("home/overlap.sh", "#!/bin/sh\ntouch '" + marks + "/'$$\nsleep 0.3\nrm '" + marks +
                                       "/'$$\necho '[]'\n");
  fs::permissions(path, fs::perms::owner_all);
  writeList({{path, "Event"}});
  plugins::PluginHost host(home(), agent::runtime::systemClock(), fast);
  host.collectEvent(true, events);
  auto aliveNow = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(marks)) ++n;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return aliveNow() >= 2; }, GENEROUS)) << logs.dump();
}

TEST_F(PluginHostTest, StoppingThePluginsKillsTheProgramsStillRunning) {
  const std::string pidFile = dir.file("running.pid");
  // `exec` keeps the shell's PID, so the number written down is that of the sleep. Appending keeps
  // the PIDs of earlier runs if another one starts before the host is destroyed.
  std::string path =
      dir.write("home/long.sh", "#!/bin/sh\necho $$ >> '" + pidFile + "'\nexec sleep 30\n");
  fs::permissions(path, fs::perms::owner_all);
  // A 1 s period and a 5 s limit: the first run is stopped long before its limit.
  writeList({{path, "Custom Monitor", 600}});
  std::set<int> pids;
  {
    plugins::PluginHost host(home(), agent::runtime::systemClock(), fast);
    host.collectCustomMonitor(true, custom);
    // Without this wait the host could be destroyed before a program had started, and the test
    // would have nothing to check.
    ASSERT_TRUE(waitUntil([&] { return !testsupport::readText(pidFile).empty(); }, GENEROUS));
  }  // kills the run rather than wait for its limit
  std::ifstream in(pidFile);
  for (int pid; in >> pid;) pids.insert(pid);
  ASSERT_FALSE(pids.empty());
  // No waiting here either: the destructor must have killed and reaped the programs before it
  // returned.
  for (int pid : pids) EXPECT_FALSE(alive(pid)) << pid;
  // A program ended by the stop is not reported as one that ran past its limit.
  EXPECT_FALSE(logs.contains("has not returned output")) << logs.dump();
}

// The list and the programs run with the agent's rights: if anyone else could change them, they
// are refused, and the refusal is logged once however often it recurs.
TEST(PluginTrust, WritableByOthersFollowsOwnersAndModesUpToTheRoot) {
  TempDir dir{"trust"};
  // Two expectations depend on who runs the test. The sticky folder belongs to the current user
  // and is accepted just when that user is root, and the case with a foreign owner needs root to
  // set it up.
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    unsigned fileMode;
    unsigned dirMode;
    int fileOwner;  // -1: ours
    bool refused;
  } cases[] = {
      {"private file and folder", 0755, 0755, -1, false},
      {"file writable by its group", 0775, 0755, -1, true},
      {"file writable by others", 0757, 0755, -1, true},
      {"folder writable by others", 0755, 0777, -1, true},
      {"folder writable by its group", 0755, 0775, -1, true},
      {"root's sticky folder", 0755, 01777, -1, !root},
      {"file of another user", 0755, 0755, 4242, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fileOwner >= 0 && !root) continue;  // only root can give a file away
    // Each case gets a folder of its own, named after the case, so the modes set for one do not
    // affect the next.
    const std::string folder = dir.str() + "/" + c.name;
    const std::string file = dir.write(std::string(c.name) + "/prog.sh", "#!/bin/sh\n");
    // Both modes are set explicitly because those given at creation pass through the umask, which
    // could strip the very write bits under test.
    fs::permissions(file, fs::perms(c.fileMode));
    fs::permissions(folder, fs::perms(c.dirMode));
    if (c.fileOwner >= 0) {
      ASSERT_EQ(::chown(file.c_str(), c.fileOwner, 0), 0);
    }
    // The function returns a reason when the file is refused and nothing when it is accepted, so
    // having a value means refused. The reason is printed if the expectation fails.
    EXPECT_EQ(agent::platform::writableByOthers(file).has_value(), c.refused)
        << agent::platform::writableByOthers(file).value_or("");
  }
  // Through a link the real file is examined.
  const std::string open = dir.write("open/prog.sh", "#!/bin/sh\n");
  fs::permissions(open, fs::perms(0777));
  fs::create_symlink(open, dir.str() + "/link.sh");
  EXPECT_TRUE(agent::platform::writableByOthers(dir.str() + "/link.sh"));
  // A file that does not exist gets a reason too, rather than counting as accepted.
  EXPECT_TRUE(agent::platform::writableByOthers(dir.str() + "/missing.sh"));
}

TEST_F(PluginRun, AProgramOthersCanChangeIsNotRunAndTheRefusalIsLoggedOnce) {
  const std::string marker = dir.file("ran");
  const std::string path = script("open.sh", "touch '" + marker + "'\necho '{}'");
  // The owner can still execute the file with 0757, so the write bit for others is the one thing
  // that keeps it from running. The marker would reveal a run even if its output were thrown away.
  fs::permissions(path, fs::perms(0757));
  for (int run = 0; run < 2; ++run) EXPECT_FALSE(plugins::PluginCmd(entry(path), settings()));
  EXPECT_FALSE(fs::exists(marker));
  std::size_t refusals = 0;
  for (const auto& line : logs.lines()) {
    // starts_with gives a bool that adds 0 or 1. The capture is not cleared between the two runs,
    // so the total of 1 covers both.
    refusals += line.starts_with("The plugin " + path + " is not run: ");
  }
  EXPECT_EQ(refusals, 1u) << logs.dump();

  fs::permissions(path, fs::perms(0755));
  // The same path runs as soon as its mode is corrected: the check is made again for every run,
  // and a refusal already logged does not block the program.
  EXPECT_TRUE(plugins::PluginCmd(entry(path), settings()));
  EXPECT_TRUE(fs::exists(marker));
}

TEST(PluginTrust, AListOthersCanChangeIsNotUsed) {
  TempDir home{"trust-list"};
  fs::create_directories(home.path() / "agent");
  const std::string list = home.write("plugins/conf.json", R"({"plugins":[{"path":"x.sh"}]})");
  LogCapture logs;
  // The function takes the agent's directory and reads "plugins/conf.json" beside it, which is why
  // the list is written under `home` and not under "agent".
  const std::string agentDir = home.str() + "/agent";
  fs::permissions(list, fs::perms(0666));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_FALSE(plugins::ReadPluginConfig(agentDir));
  }
  std::size_t refusals = 0;
  for (const auto& line : logs.lines()) refusals += line.starts_with("The plugin list ");
  EXPECT_EQ(refusals, 1u) << logs.dump();

  // Removing the write bits for group and others is enough for the next read to succeed, so the
  // earlier refusals are not remembered as a verdict.
  fs::permissions(list, fs::perms(0644));
  auto read = plugins::ReadPluginConfig(agentDir);
  ASSERT_TRUE(read) << logs.dump();
  EXPECT_EQ(read->Plugins.size(), 1u);
}
