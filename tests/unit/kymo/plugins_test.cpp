// The plug-in list with its corrections and type lists, the decoding of each kind's output, the
// wire form of what is forwarded, and the periods and limits derived from an entry.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "core/kymo/model/event.h"
#include "core/kymo/model/metric.h"
#include "core/kymo/plugins/commands.h"
#include "core/kymo/plugins/decode.h"
#include "core/kymo/plugins/plugin_config.h"
#include "core/utils/text/json.h"
#include "unit/kymo/kymo_test_util.h"

using namespace std::chrono_literals;
namespace plugins = agent::kymo::plugins;
using kymotest::LogCapture;
using kymotest::TempAgentDir;
using plugins::EachPluginConfig;

namespace {

// The agent's directory is "home"; its plug-in list lives in "plugins" beside it.
struct PluginDir {
  // The member dir is built before this body runs, although it is declared below it. The plug-in
  // list is deliberately not created here, so a test that never calls writeList starts with a
  // missing file.
  PluginDir() { std::filesystem::create_directories(dir.file("home")); }
  TempAgentDir dir;
  std::string agentDir() const { return dir.file("home"); }
  // The path is relative to the temporary root, not to agentDir(), so the code under test must
  // step from "home" to its sibling "plugins" to find the list. A second call replaces the earlier
  // text, which the store test uses to change the file after it was read.
  void writeList(const std::string& text) const { dir.write("plugins/conf.json", text); }
};

// The type goes into the JSON unescaped, so it must not contain quotes or backslashes. The path is
// fixed at /opt/p because the expected log messages quote it.
std::string entryJson(const std::string& type, long crontime, long maxProcs) {
  return R"({"path": "/opt/p", "crontime": )" + std::to_string(crontime) + R"(, "type": ")" + type +
         R"(", "max_timeout_proc_num": )" + std::to_string(maxProcs) + "}";
}

}  // namespace

// Puts one list through the reader and compares it entry by entry with the corrected values. Two
// independent rules are at work: a crontime under 60 is raised to 60 for the known types, while
// max_timeout_proc_num becomes 5 when it is 0 or above 5, whatever the type.
TEST(PluginConfigRead, CorrectsCrontimeOfKnownTypesAndEveryMaxTimeoutProcNum) {
  struct Case {
    std::string type;
    long crontime, maxProcs;
    long wantCrontime, wantMaxProcs;
  };
  // Columns are type, crontime, max_timeout_proc_num, then the two expected results. The values
  // sit on both sides of the limits: 59 becomes 60 while 60 and 61 stay, and 6 becomes 5 while 4
  // and 5 stay. The empty string counts as a known type, but lower-case "agent" does not and keeps
  // its 10. A count of -1 passes through unchanged, which the timing test at the end relies on.
  const std::vector<Case> cases = {
      {"Agent", 10, 0, 60, 5},          {"", 30, 5, 60, 5},
      {"Custom Monitor", 59, 7, 60, 5}, {"Event", 61, 1, 61, 1},
      {"Event", 60, 6, 60, 5},          {"agent", 10, 0, 10, 5},  // unknown: no floor
      {"Whatever", -3, -1, -3, -1},     {"Agent", 0, 4, 60, 4},
  };
  PluginDir d;
  std::string list = R"({"plugins": [)";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    list += (i ? "," : "") + entryJson(cases[i].type, cases[i].crontime, cases[i].maxProcs);
  }
  d.writeList(list + "]}");
  LogCapture logs;

  auto c = plugins::ReadPluginConfig(d.agentDir());
  ASSERT_TRUE(c) << c.error().message() << "\n" << logs.dump();
  // Stops the test on a size mismatch, since the loop below indexes Plugins by the position in
  // cases.
  ASSERT_EQ(c->Plugins.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& got = c->Plugins[i];
    EXPECT_EQ(got.Type, cases[i].type) << i;
    EXPECT_EQ(got.Crontime, cases[i].wantCrontime) << i;
    EXPECT_EQ(got.MaxTimeoutProcNum, cases[i].wantMaxProcs) << i;
  }
  EXPECT_TRUE(logs.has(spdlog::level::info, "Successfully loaded kymo plugins configuration file"));
  // The entry is logged as it was read, still with 10 and 0, so this line must come before either
  // correction.
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Plugin config[0] is {/opt/p 10 Agent 0}"));
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Plugin({/opt/p 10 Agent 0}) crontime is 10, less than the default "
                       "crontime 60 seconds. Use default crontime."))
      << logs.dump();
  // The entry already shows crontime 60 here, which fixes the order of the corrections: crontime
  // first, then the process count. Swapping them would change both warning texts.
  EXPECT_TRUE(logs.has(spdlog::level::warn,
                       "Plugin({/opt/p 60 Agent 0}) max_timeout_proc_num is: 0, set it to default "
                       "value(5)"))
      << logs.dump();
  // Four crontimes are raised (10, 30, 59 and the 0 of the last Agent) and four counts are
  // replaced (0, 7, 6 and the 0 of "agent"). Values that were already acceptable must not cause a
  // warning.
  EXPECT_EQ(logs.count("crontime is"), 4u) << logs.dump();
  EXPECT_EQ(logs.count("max_timeout_proc_num is"), 4u) << logs.dump();
}

// Keys are matched without regard to case and unknown ones are skipped, but value types are
// strict. No correction is visible at this stage, because parsePluginConfig is called directly on
// text.
TEST(PluginConfigRead, DecodesKeysInAnyCaseAndRefusesMembersOfTheWrongType) {
  auto ok = plugins::parsePluginConfig(
      R"({"PLUGINS": [{"Path": "/a", "CronTime": 90, "TYPE": "Event", "Max_Timeout_Proc_Num": 2,
                       "extra": true}]})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Plugins.size(), 1u);
  EXPECT_EQ(ok->Plugins[0].Path, "/a");
  EXPECT_EQ(ok->Plugins[0].Crontime, 90);
  EXPECT_EQ(ok->Plugins[0].Type, "Event");
  EXPECT_EQ(ok->Plugins[0].MaxTimeoutProcNum, 2);
  // A null document, a missing list and a null list all mean "no plug-ins" and succeed, just as an
  // empty array does.
  for (const char* text : {"null", "{}", R"({"plugins": null})", R"({"plugins": []})"}) {
    auto empty = plugins::parsePluginConfig(text);
    ASSERT_TRUE(empty) << text;
    EXPECT_TRUE(empty->Plugins.empty()) << text;
  }
  // The refusals cover malformed text, a wrong top-level or list type, and wrong member types. A
  // number in quotes is not converted, and 60.5 is refused rather than cut to 60.
  for (const char* text :
       {"", "{", "[]", R"({"plugins": {}})", R"({"plugins": ["/a"]})",
        R"({"plugins": [{"crontime": "60"}]})", R"({"plugins": [{"crontime": 60.5}]})",
        R"({"plugins": [{"path": 1}]})"}) {
    EXPECT_FALSE(plugins::parsePluginConfig(text)) << text;
  }
}

// The caller gets one of two fixed errors, while the specific cause goes to the log. The
// missing-file half has to run before writeList, because both halves share one directory.
TEST(PluginConfigRead, MissingOrInvalidFileIsLoggedAndGivesThePredefinedError) {
  PluginDir d;
  LogCapture logs;
  auto missing = plugins::ReadPluginConfig(d.agentDir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), agent::utils::logdErrors().NoConfigFileFound);
  EXPECT_TRUE(
      logs.anyStartsWith(spdlog::level::err, "Open kymo plugins configuration file error: "))
      << logs.dump();

  // This text is valid JSON, but path is a number, so the failure comes from decoding and gives
  // the validation error instead of the not-found one.
  d.writeList(R"({"plugins": [{"path": 7}]})");
  auto invalid = plugins::ReadPluginConfig(d.agentDir());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), agent::utils::logdErrors().ConfigFileValidationError);
  EXPECT_TRUE(
      logs.anyStartsWith(spdlog::level::err, "Parsing kymo plugins configuration file error: "))
      << logs.dump();
}

TEST(PluginConfigStore, AnUnreadableFileIsTriedAgainAtEveryRequestAndAReadOneIsKept) {
  PluginDir d;
  LogCapture logs;
  plugins::PluginConfigStore store(d.agentDir());
  store.InitPluginConfig();
  // The failed read during InitPluginConfig leaves the store usable: the whole configuration is a
  // null pointer and the type lists are empty.
  EXPECT_EQ(store.GetPluginConfig(), nullptr);
  EXPECT_TRUE(store.GetEventPluginConfig().empty());

  d.writeList(R"({"plugins": [)" + entryJson("Event", 60, 1) + "]}");
  // No second InitPluginConfig call is made. The request itself reads the file that has appeared
  // in the meantime.
  auto first = store.GetPluginConfig();
  ASSERT_NE(first, nullptr) << logs.dump();
  d.writeList(R"({"plugins": []})");
  // Compares pointers, not contents, so even a reload that gave equal data would fail here. The
  // type list below still holds one entry although the file on disk is now empty.
  EXPECT_EQ(store.GetPluginConfig(), first) << "read once; changes wait for a restart";
  EXPECT_EQ(store.GetEventPluginConfig().size(), 1u);
}

TEST(PluginConfigStore, TypeListsKeepTheirEntriesInFileOrderAndMatchTypesExactly) {
  PluginDir d;
  // The crontimes 60 to 67 serve as identities for the entries. They are all at least 60, so the
  // floor for known types cannot change them and blur which entry was picked.
  d.writeList(R"({"plugins": [)" + entryJson("Agent", 60, 1) + "," + entryJson("Event", 61, 1) +
              "," + entryJson("", 62, 1) + "," + entryJson("agent", 63, 1) + "," +
              entryJson("Custom Monitor", 64, 1) + "," + entryJson("custom monitor", 65, 1) + "," +
              entryJson("EVENT", 66, 1) + "," + entryJson("Event", 67, 1) + "]}");
  LogCapture logs;
  plugins::PluginConfigStore store(d.agentDir());
  auto crontimes = [](const std::vector<EachPluginConfig>& list) {
    std::vector<long> out;
    for (const auto& e : list) out.push_back(static_cast<long>(e.Crontime));
    return out;
  };
  // The default list joins "Agent" with the empty type. Entries 63, 65 and 66 differ from a known
  // type in letter case alone and appear in none of the three lists. The store was not initialised
  // explicitly, so this first request also triggers the read.
  EXPECT_EQ(crontimes(store.GetDefaultPluginConfig()), (std::vector<long>{60, 62}));
  EXPECT_EQ(crontimes(store.GetCustomMonitorPluginConfig()), (std::vector<long>{64}));
  EXPECT_EQ(crontimes(store.GetEventPluginConfig()), (std::vector<long>{61, 67}));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "Event plugin config is: {/opt/p 67 Event 1}"));
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "Custom monitor plugin config is: {/opt/p 64 Custom Monitor 1}"));
}

// --- Decoding -------------------------------------------------------------------------------

TEST(PluginDecode, DefaultTypeOutput) {
  // The value fields are checked even when error is true, because the decoder hands back what it
  // had read before the failure.
  struct Case {
    const char* name;
    std::string text;
    bool error;
    std::int64_t collectTime;
    std::vector<std::string> names;  // decoded metric names, in order
  };
  // Decoding follows the order of the text and keeps what came before a fault. In "bad time after
  // good data" the entry "a" survives and the time stays 0. In "bad entry stops the list" the time
  // 7 and "a" are kept, "b" is dropped for its string value, and "c" is not reached although it is
  // well formed. A bare null is an empty result, not an error.
  const std::vector<Case> cases = {
      {"whole",
       R"({"collect_time": 1700000000000, "data": [
            {"metric_name": "a", "metric_value": 1.5, "metric_prefix": "p", "custom_proc_name": "c"},
            {"METRIC_NAME": "b", "Metric_Value": 2, "unknown": [1]}]})",
       false,
       1700000000000,
       {"a", "b"}},
      {"empty text", "", true, 0, {}},
      {"not JSON", "hello", true, 0, {}},
      {"cut short", R"({"collect_time": 5, "data": [{"metric_name": "a")", true, 0, {}},
      {"null", "null", false, 0, {}},
      {"a list", "[]", true, 0, {}},
      {"bad time after good data",
       R"({"data": [{"metric_name": "a"}], "collect_time": "x"})",
       true,
       0,
       {"a"}},
      {"bad entry stops the list",
       R"({"collect_time": 7, "data": [{"metric_name": "a"},
            {"metric_name": "b", "metric_value": "high"}, {"metric_name": "c"}]})",
       true,
       7,
       {"a"}},
      {"fraction as time", R"({"collect_time": 1.5})", true, 0, {}},
  };
  for (const auto& c : cases) {
    auto d = plugins::decodeInputMetric(c.text);
    EXPECT_EQ(d.error.has_value(), c.error) << c.name;
    EXPECT_EQ(d.value.CollectTime, c.collectTime) << c.name;
    std::vector<std::string> names;
    for (const auto& m : d.value.Data) names.push_back(m.MetricName);
    EXPECT_EQ(names, c.names) << c.name;
  }
  // The table compares names alone, so the other members of the first case are checked here. The
  // second entry shows that mixed-case keys reach the same fields and that an unknown member is
  // ignored.
  auto whole = plugins::decodeInputMetric(cases[0].text).value;
  ASSERT_EQ(whole.Data.size(), 2u);
  EXPECT_EQ(whole.Data[0].MetricValue, 1.5);
  EXPECT_EQ(whole.Data[0].MetricPrefix, "p");
  EXPECT_EQ(whole.Data[0].CustomProcName, "c");
  EXPECT_EQ(whole.Data[1].MetricValue, 2);
}

TEST(PluginDecode, CustomMonitorPointsAreReEncodedAsRead) {
  // The agent's own key order and omissions: extra_info only when given.
  const std::string wire =
      R"([{"metric":{"namespace":"NS.X","dimensions":[{"name":"instance_id","value":"i-1"}],)"
      R"("metric_name":"m1","extra_info":{"origin_metric_name":"o","metric_type":"t"}},)"
      R"("ttl":600,"collect_time":1700000000123,"value":3.14159,"unit":"ms"},)"
      R"({"metric":{"namespace":"NS.X","dimensions":[],"metric_name":"m2"},)"
      R"("ttl":0,"collect_time":1,"value":-2,"unit":""}])";
  auto d = plugins::decodeMetricDataArr(wire);
  ASSERT_FALSE(d.error) << d.error->message();
  // The comparison is byte for byte, so it also fixes number formatting: 3.14159 keeps its digits
  // and -2 gains no decimal point. An empty dimensions list is written as [] and an empty unit as
  // "", whereas an absent extra_info disappears.
  EXPECT_EQ(agent::kymo::model::toJson(d.value), wire);

  // The same two points with reordered keys, mixed case, an unknown member and an explicit null
  // for extra_info. Encoding must give exactly the earlier text, so the output order comes from
  // the encoder and a null extra_info equals an absent one.
  const std::string shuffled =
      R"([{"UNIT":"ms","Value":3.14159,"Collect_Time":1700000000123,"TTL":600,"x":null,)"
      R"("Metric":{"Extra_Info":{"metric_type":"t","origin_metric_name":"o"},"metric_name":"m1",)"
      R"("Dimensions":[{"VALUE":"i-1","NAME":"instance_id"}],"NameSpace":"NS.X"}},)"
      R"({"metric":{"namespace":"NS.X","dimensions":[],"metric_name":"m2","extra_info":null},)"
      R"("ttl":0,"collect_time":1,"value":-2,"unit":""}])";
  auto s = plugins::decodeMetricDataArr(shuffled);
  ASSERT_FALSE(s.error) << s.error->message();
  EXPECT_EQ(agent::kymo::model::toJson(s.value), wire);

  struct Bad {
    const char* text;
    std::size_t kept;
  };
  // The second number is how many points survive. In the fourth text the empty object is a valid
  // point with default values and is kept, then the quoted ttl stops the list, giving 1. In the
  // last text the fault lies inside the first point, so that point is not kept in part.
  for (const Bad& b : {Bad{"", 0}, Bad{"{}", 0}, Bad{"[1]", 0}, Bad{"[{}, {\"ttl\": \"1\"}]", 1},
                       Bad{"[{\"metric\": {\"dimensions\": {}}}]", 0}}) {
    auto bad = plugins::decodeMetricDataArr(b.text);
    EXPECT_TRUE(bad.error.has_value()) << b.text;
    EXPECT_EQ(bad.value.size(), b.kept) << b.text;
  }
}

TEST(PluginDecode, EventsAreReEncodedWithEmptyOptionalMembersLeftOut) {
  auto d = plugins::decodeEventDataArr(
      R"([{"event_name": "disk full", "event_source": "", "time": 1700000000000,
           "detail": {"content": "", "group_id": "g", "resource_id": "", "resource_name": "",
                      "event_state": "normal", "event_level": "major", "event_user": "",
                      "event_type": ""}},
          {"EVENT_NAME": "e2", "Event_Source": "src", "detail": {"Content": "<&>",
           "Resource_ID": "r", "Event_Type": "EVENT.SYS"}}])");
  ASSERT_FALSE(d.error) << d.error->message();
  EXPECT_EQ(agent::kymo::model::toJson(d.value),
            R"([{"event_name":"disk full","time":1700000000000,"detail":{"group_id":"g",)"
            R"("resource_name":"","event_state":"normal","event_level":"major","event_user":""}},)"
            R"({"event_name":"e2","event_source":"src","time":0,"detail":{"content":)"
            R"("\u003c\u0026\u003e","resource_id":"r","resource_name":"","event_state":"",)"
            R"("event_level":"","event_user":"","event_type":"EVENT.SYS"}}])");

  // The last two texts fail inside their first event, and that event is discarded whole, so value
  // stays empty.
  for (const char* text :
       {"", "nope", R"({"event_name": "x"})", R"([{"time": "now"}])", R"([{"detail": []}])"}) {
    auto bad = plugins::decodeEventDataArr(text);
    EXPECT_TRUE(bad.error.has_value()) << text;
    EXPECT_TRUE(bad.value.empty()) << text;
  }
}

// --- Periods and limits ---------------------------------------------------------------------

TEST(PluginTiming, PeriodAndLimitComeFromTheEntryAndAreScaled) {
  // The scale functions stand in for the caller's adjustment of durations. The identity shows the
  // plain arithmetic, and dividing by ten shows which results are scaled.
  auto same = [](std::chrono::milliseconds d) { return d; };
  auto byTen = [](std::chrono::milliseconds d) { return d / 10; };
  EachPluginConfig e{.Path = "/p", .Crontime = 60, .Type = "Agent", .MaxTimeoutProcNum = 5};
  EXPECT_EQ(plugins::pluginPeriod(e, same), 60s);
  auto s = plugins::runSettings(e, "/agent", same);
  // The limit is the period times the allowed count: 60 s x 5 = 300 s.
  EXPECT_EQ(s.limit, 300s);
  EXPECT_EQ(s.limitSeconds, 300);
  EXPECT_EQ(s.workDir, "/agent");
  EXPECT_EQ(s.maxOutputBytes, plugins::MAX_OUTPUT_BYTES);

  e.Crontime = 90;
  e.MaxTimeoutProcNum = 2;
  // 90 s divided by ten gives a period of 9 s, and the limit becomes 90 x 2 / 10 = 18 s.
  // limitSeconds skips the scaling and stays 90 x 2 = 180.
  EXPECT_EQ(plugins::pluginPeriod(e, byTen), 9s);
  s = plugins::runSettings(e, "", byTen);
  EXPECT_EQ(s.limit, 18s);
  EXPECT_EQ(s.limitSeconds, 180) << "the message names the configured seconds";

  e.MaxTimeoutProcNum = -1;  // left as configured: no time at all
  // 90 x -1 would be a negative duration, so the limit is held at zero.
  EXPECT_EQ(plugins::runSettings(e, "", same).limit, 0ms);
  // The largest 64-bit number of seconds cannot be expressed in milliseconds, nor multiplied by 5,
  // without overflowing. A wrapped result could turn negative or small, so asking for more than a
  // year shows that the values are capped instead.
  e.Crontime = std::numeric_limits<std::int64_t>::max();
  e.MaxTimeoutProcNum = 5;
  EXPECT_GT(plugins::pluginPeriod(e, same), 24h * 365) << "huge, and no overflow";
  EXPECT_GT(plugins::runSettings(e, "", same).limit, 24h * 365);
}
