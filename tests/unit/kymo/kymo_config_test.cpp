/*
 * Covers the path of the kymo settings from JSON text to the shared record: parsing alone, reading
 * conf_kymo.json from a folder, and a store that loads, reloads and accepts pushed changes. The
 * tests write the file into a temporary folder of their own and compare the resulting record, and
 * often the captured log, with what that content should give. After a failed read the store waits
 * on a manual clock, so tests with an absent or broken file run the load on a second thread and
 * move time themselves.
 */
#include "core/kymo/config/kymo_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/kymo/config/config_push.h"
#include "core/utils/text/json_writer.h"
#include "support/manual_clock.h"
#include "unit/kymo/kymo_test_util.h"

using namespace std::chrono_literals;
using agent::kymo::config::ConfigStore;
using agent::kymo::config::KYMOConfig;
using agent::kymo::config::parseKymoConfig;
using kymotest::LogCapture;
using kymotest::TempAgentDir;
using kymotest::waitUntil;

namespace {

using Steady = agent::runtime::SteadyClock;

std::vector<std::pair<std::string, int>> processes(const KYMOConfig& c) {
  std::vector<std::pair<std::string, int>> out;
  for (const auto& p : c.EnableProcessList) out.emplace_back(p.Pname, p.Pid);
  return out;
}

}  // namespace

TEST(KymoConfigParse, ReadsEveryMemberWithKeysInAnyCase) {
  // EnableProcessList is the member's name in the record, and its value here is a string. If the
  // parser took it for enable_processes, that string would be refused as a wrong type and the
  // whole parse would fail.
  auto c = parseKymoConfig(R"({
    "ENABLE": false, "endpoint": "https://metrics.example", "enableplugin": true,
    "externalService": "SERVICE.DARV",
    "Enable_Processes": [{"NAME": "java", "Pid": 42}, {"name": "nginx"}],
    "SPECIFIED_PROCS": ["/opt/app", "worker"],
    "EnableProcessList": "not a file key, ignored", "unknown": {"x": 1}})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->Enable) << "the parser reports the file's value; the load overrides it";
  EXPECT_EQ(c->Endpoint, "https://metrics.example");
  EXPECT_TRUE(c->EnablePlugin);
  EXPECT_EQ(c->ExternalService, "SERVICE.DARV");
  EXPECT_EQ(processes(*c), (std::vector<std::pair<std::string, int>>{{"java", 42}, {"nginx", 0}}));
  EXPECT_EQ(c->SpecifiedProcList, (std::vector<std::string>{"/opt/app", "worker"}));
}

TEST(KymoConfigParse, DefaultsForAbsentAndNullMembers) {
  // The text null as a whole counts as an empty object and a null member as an absent one, so all
  // three texts must give the same defaults. Enable is the flag that defaults to true.
  for (const char* text : {"{}", "null", R"({"enable_processes": null, "specified_procs": null,
                                            "Endpoint": null})"}) {
    auto c = parseKymoConfig(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_TRUE(c->Enable) << text;
    EXPECT_EQ(c->Endpoint, "") << text;
    EXPECT_FALSE(c->EnablePlugin) << text;
    EXPECT_TRUE(c->EnableProcessList.empty()) << text;
    EXPECT_TRUE(c->SpecifiedProcList.empty()) << text;
  }
}

TEST(KymoConfigParse, RejectsWrongTypesAndBrokenText) {
  struct Case {
    const char* text;
    const char* mentions;  // part of the error text
  };
  // Besides wrong types the table holds numbers that do not fit a pid: 2147483648 is one more than
  // the largest signed 32-bit value, and 1.5 is not whole. Both must be refused rather than
  // wrapped or cut to another process's pid.
  const Case cases[] = {
      {R"({"Endpoint": 5})", "Endpoint"},
      {R"({"Enable": "true"})", "Enable"},
      {R"({"EnablePlugin": 1})", "EnablePlugin"},
      {R"({"ExternalService": ["a"]})", "ExternalService"},
      // In the file the process list is a real list, not a string holding one.
      {R"({"enable_processes": "[{\"name\":\"a\",\"pid\":1}]"})", "enable_processes"},
      {R"({"enable_processes": [1]})", "enable_processes"},
      {R"({"enable_processes": [{"name": "a", "pid": "1"}]})", "pid"},
      {R"({"enable_processes": [{"name": "a", "pid": 2147483648}]})", "pid"},
      {R"({"enable_processes": [{"name": "a", "pid": 1.5}]})", "pid"},
      {R"({"enable_processes": [{"name": 7, "pid": 1}]})", "name"},
      {R"({"specified_procs": "java"})", "specified_procs"},
      {R"({"specified_procs": ["java", 3]})", "specified_procs"},
      {R"([1, 2])", "array"},
      {R"({"Endpoint": "x")", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    auto c = parseKymoConfig(tc.text);
    ASSERT_FALSE(c) << "accepted: " << tc.text;
    EXPECT_NE(c.error().message().find(tc.mentions), std::string::npos)
        << tc.text << " -> " << c.error().message();
  }
}

TEST(KymoConfigRead, ReportsMissingAndBrokenFilesWithThePredefinedErrors) {
  TempAgentDir dir;
  LogCapture logs;
  const auto& errors = agent::utils::logdErrors();

  auto missing = agent::kymo::config::ReadConfig(dir.str());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), errors.NoConfigFileFound);
  EXPECT_TRUE(logs.contains("Open kymo configuration file error: ")) << logs.dump();

  dir.write("conf_kymo.json", R"({"Endpoint": 1})");
  auto broken = agent::kymo::config::ReadConfig(dir.str());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), errors.ConfigFileValidationError);
  EXPECT_TRUE(logs.contains("Parsing kymo configuration file error: ")) << logs.dump();

  dir.write("conf_kymo.json", R"({"Endpoint": "https://m"})");
  auto good = agent::kymo::config::ReadConfig(dir.str());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Endpoint, "https://m");
  EXPECT_TRUE(logs.has("Successfully loaded kymo configuration file")) << logs.dump();
}

// Windows hosts often save the file in a legacy code page: "caf\xE9" is Latin-1 for "café".
TEST(KymoConfigRead, ALegacyCodePageByteReadsAsReplacementWithOneWarningPerLoad) {
  TempAgentDir dir;
  LogCapture logs;
  // Four bytes are bad: one in the first name, two around the t and one after the j. A \x escape
  // in a C++ literal takes in every hexadecimal digit that follows it, so the character after each
  // \xE9 must not be 0-9 or a-f.
  dir.write("conf_kymo.json",
            "{\"Endpoint\": \"https://m\", \"specified_procs\": [\"caf\xE9\", "
            "\"\xE9t\xE9\"], \"enable_processes\": [{\"name\": \"j\xE9\", "
            "\"pid\": 7}]}");
  const std::string warning =
      dir.str() + "/conf_kymo.json is not valid UTF-8: 4 byte(s) read as U+FFFD";

  // One read must succeed: a first load would otherwise wait for ever.
  ASSERT_TRUE(agent::kymo::config::ReadConfig(dir.str())) << logs.dump();
  // Nothing moves this clock. If the store refused the file, init would stay in its retry wait and
  // the test would hang instead of failing.
  testsupport::ManualClock clock;
  ConfigStore store(dir.str(), clock);
  auto c = store.init();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->SpecifiedProcList, (std::vector<std::string>{"caf\uFFFD", "\uFFFDt\uFFFD"}));
  EXPECT_EQ(processes(*c), (std::vector<std::pair<std::string, int>>{{"j\uFFFD", 7}}));
  EXPECT_EQ(c->Endpoint, "https://m");
  // Two loads have run so far, the direct ReadConfig and the one inside init, and each adds one
  // line.
  EXPECT_EQ(logs.count("not valid UTF-8"), 2u) << logs.dump();
  EXPECT_EQ(logs.count(warning), 2u) << "one warning per load, not per byte: " << logs.dump();

  store.reload();
  EXPECT_EQ(logs.count(warning), 3u) << "one warning per load";

  // A file broken for another reason is refused as before, and its error text stays readable.
  dir.write("conf_kymo.json", "{\"Endpoint\": \xE9}");
  // Here the bad byte stands outside any string, where even its replacement character is no JSON
  // value, so the parse still fails.
  EXPECT_FALSE(agent::kymo::config::ReadConfig(dir.str()));
  EXPECT_TRUE(logs.contains("Parsing kymo configuration file error: ")) << logs.dump();
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(agent::utils::json::invalidUtf8Bytes(line), 0u) << line;
  }
}

// A pushed text with a stray byte is applied like any other, and quoted in the log only as valid
// UTF-8.
TEST(KymoConfigPush, AStrayByteInAPushIsReadAsReplacementAndNeverLoggedRaw) {
  TempAgentDir dir;
  LogCapture logs;
  dir.write("conf_kymo.json", R"({"Endpoint": "https://m"})");
  testsupport::ManualClock clock;
  ConfigStore store(dir.str(), clock);
  store.init();
  agent::runtime::Channel<agent::kymo::model::ChProcessList> chProcessInfo(10);
  // The first push names no process and the second stops at enable, so the answer given here does
  // not influence the result.
  auto exists = [](std::int32_t) -> agent::utils::Result<bool> { return true; };

  agent::kymo::config::applyPushedConfig(
      "{\"enable\": false, \"enable_processes\": \"[]\", \"specified_procs\": [\"caf\xE9\"]}",
      store, chProcessInfo, exists);
  EXPECT_FALSE(store.current()->Enable);
  EXPECT_EQ(store.current()->SpecifiedProcList, std::vector<std::string>{"caf\uFFFD"});
  EXPECT_TRUE(logs.has("Kymo config push is not valid UTF-8: 1 byte(s) read as U+FFFD"))
      << logs.dump();

  // Refused pushes quote their text in the error line.
  agent::kymo::config::applyPushedConfig("{\"enable\": \"caf\xE9\"}", store, chProcessInfo, exists);
  EXPECT_TRUE(logs.contains("Failed to parse config :[{\"enable\": \"caf\uFFFD\"}] to get enable"))
      << logs.dump();
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(agent::utils::json::invalidUtf8Bytes(line), 0u) << line;
  }
}

TEST(KymoConfigStore, FirstLoadWaitsForTheFileAndForcesEnable) {
  TempAgentDir dir;
  LogCapture logs;
  testsupport::ManualClock clock;
  ConfigStore store(dir.str(), clock);
  // Written by the loader thread and read by the test, hence atomic. The loader is declared last
  // and so destroyed first; its destructor joins, which keeps dir, clock, store and done alive for
  // as long as the thread uses them.
  std::atomic<bool> done{false};
  std::jthread loader([&] {
    store.init();
    done = true;
  });

  // Each failed attempt logs the error's own text, then waits 10 s before the next one.
  const std::string missing = agent::utils::logdErrors().NoConfigFileFound.message();
  // Once the loader is parked in its wait, the first attempt is over and its log line written, so
  // the count can be exact.
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(logs.count(missing), 1u) << logs.dump();
  // The new content has to be on disk before time moves, because the advance wakes the loader for
  // its next read.
  dir.write("conf_kymo.json", "{ broken");
  ASSERT_TRUE(clock.advanceToNextDeadline());
  const std::string invalid = agent::utils::logdErrors().ConfigFileValidationError.message();
  ASSERT_TRUE(logs.waitFor(invalid)) << logs.dump();
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(store.current(), nullptr);

  dir.write("conf_kymo.json", R"({"Enable": false, "Endpoint": "https://m"})");
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(waitUntil([&] { return done.load(); }));
  // One wait follows the missing file and one the broken file; the third read succeeds and adds
  // none.
  EXPECT_EQ(clock.waits(), std::vector<Steady::duration>(2, 10s));
  auto c = store.current();
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->Enable) << "the file's Enable is ignored at the first load";
  EXPECT_EQ(c->Endpoint, "https://m");
  EXPECT_EQ(store.get(), c) << "later calls return the loaded record without reading again";
}

TEST(KymoConfigStore, StopEndsTheWaitOfAFirstLoad) {
  TempAgentDir dir;
  testsupport::ManualClock clock;
  ConfigStore store(dir.str(), clock);
  std::atomic<bool> returned{false};
  // Starts as a non-null record, so the nullptr expected at the end must come from init and not
  // from the initial value.
  agent::kymo::config::KymoConfigPtr got = std::make_shared<const KYMOConfig>();
  std::jthread loader([&](std::stop_token st) {
    got = store.init(st);
    returned = true;
  });
  ASSERT_TRUE(clock.awaitWaiters(1));  // the retry wait, which only a stop can end here
  loader.request_stop();
  ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
  loader.join();
  EXPECT_EQ(got, nullptr);
}

TEST(KymoConfigStore, ReloadKeepsPushedMembersAndTakesTheRestFromTheFile) {
  TempAgentDir dir;
  dir.write("conf_kymo.json", R"({"Endpoint": "https://old", "EnablePlugin": false,
    "enable_processes": [{"name": "file", "pid": 1}], "specified_procs": ["from-file"]})");
  testsupport::ManualClock clock;
  ConfigStore store(dir.str(), clock);
  ASSERT_NE(store.init(), nullptr);
  auto before = store.current();
  store.update([](KYMOConfig& c) {
    c.Enable = false;
    c.EnableProcessList = {{"pushed", 77}};
    c.SpecifiedProcList = {"pushed-cmd"};
  });
  EXPECT_EQ(processes(*before), (std::vector<std::pair<std::string, int>>{{"file", 1}}))
      << "a snapshot already handed out never changes";

  // The new file disagrees with the pushed values in the three pushed members and with the old
  // file in the other three, so each expectation below shows where its value came from. Enable,
  // for instance, is true in the file but must stay false.
  dir.write("conf_kymo.json", R"({"Enable": true, "Endpoint": "https://new", "EnablePlugin": true,
    "ExternalService": "svc", "enable_processes": [{"name": "file2", "pid": 2}],
    "specified_procs": ["file2"]})");
  auto c = store.reload();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(store.current(), c);
  EXPECT_FALSE(c->Enable);
  EXPECT_EQ(processes(*c), (std::vector<std::pair<std::string, int>>{{"pushed", 77}}));
  EXPECT_EQ(c->SpecifiedProcList, std::vector<std::string>{"pushed-cmd"});
  EXPECT_EQ(c->Endpoint, "https://new");
  EXPECT_TRUE(c->EnablePlugin);
  EXPECT_EQ(c->ExternalService, "svc");
}

TEST(KymoConfigStore, ReloadRetriesABrokenFileAndKeepsTheOldRecordMeanwhile) {
  TempAgentDir dir;
  LogCapture logs;
  dir.write("conf_kymo.json", R"({"Endpoint": "https://old"})");
  testsupport::ManualClock clock;
  ConfigStore store(dir.str(), clock);
  store.init();
  dir.write("conf_kymo.json", R"({"Endpoint": )");

  agent::kymo::config::KymoConfigPtr reloaded;
  std::jthread reloader([&] { reloaded = store.reload(); });
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(logs.count("Reload kymo config error is "), 1u) << logs.dump();
  ASSERT_TRUE(clock.advanceToNextDeadline());
  ASSERT_TRUE(waitUntil([&] { return logs.count("Reload kymo config error is ") >= 2; }))
      << logs.dump();
  EXPECT_TRUE(logs.contains("Reload kymo config error is " +
                            agent::utils::logdErrors().ConfigFileValidationError.message()));
  EXPECT_EQ(store.current()->Endpoint, "https://old");

  dir.write("conf_kymo.json", R"({"Endpoint": "https://new"})");
  ASSERT_TRUE(clock.advanceToNextDeadline());
  // The join comes before reloaded is read, because that plain pointer is written by the other
  // thread.
  reloader.join();
  EXPECT_EQ(clock.waits(), std::vector<Steady::duration>(2, 10s));
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->Endpoint, "https://new");
  EXPECT_TRUE(reloaded->Enable);
}

// Pushes, reloads and reads run on three threads at once. A reload that copied the old lists, read
// the file and then stored its record without regard to a push made in between would drop that
// push, and the final count would fall below 300.
TEST(KymoConfigStore, ConcurrentReloadsNeverLoseAPushedChange) {
  TempAgentDir dir;
  dir.write("conf_kymo.json", R"({"Endpoint": "https://m", "specified_procs": []})");
  testsupport::ManualClock clock;
  ConfigStore store(dir.str(), clock);
  store.init();
  constexpr int kPushes = 300;

  std::atomic<bool> pushing{true};
  std::jthread reloader([&] {
    while (pushing) store.reload();
  });
  std::jthread reader([&] {
    while (pushing) {
      // The local pointer keeps one record for both sizes; calling current twice could compare two
      // different records.
      auto c = store.current();
      // Each change writes both lists together; a torn record would show them apart.
      ASSERT_EQ(c->EnableProcessList.size(), c->SpecifiedProcList.size());
    }
  });
  for (int i = 0; i < kPushes; ++i) {
    store.update([i](KYMOConfig& c) {
      c.EnableProcessList.push_back({"p", i});
      c.SpecifiedProcList.push_back(std::to_string(i));
    });
  }
  pushing = false;
  reloader.join();
  reader.join();
  // One more reload with both threads gone: the file's own list is empty, so 300 entries
  // afterwards can only be the pushed ones.
  store.reload();
  EXPECT_EQ(store.current()->SpecifiedProcList.size(), static_cast<std::size_t>(kPushes));
  EXPECT_EQ(store.current()->EnableProcessList.size(), static_cast<std::size_t>(kPushes));
}
