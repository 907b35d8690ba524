// The real agent collecting log files and uploading them to the simulator, its second rhythm
// compressed by AGENT_TIME_SCALE: what reaches the wire, what record.json keeps, and what the
// next heartbeat reports.
#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "cloudsim/documents.h"
#include "cloudsim/sim.h"
#include "core/mavro/file/record_json.h"
#include "core/utils/files/files.h"
#include "core/utils/net/netinfo.h"
#include "core/utils/text/json.h"
#include "core/utils/text/timepattern.h"
#include "platform/crypto.h"
#include "support/agent_home.h"
#include "support/agent_kind.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using agent::utils::json::Json;
using agent::utils::json::OrderedJson;
using cloudsim::Recorded;
using cloudsim::Reply;
using cloudsim::Route;
using testsupport::AgentFiles;
using testsupport::AgentHome;

namespace {

// 1 s ticks become 17 ms, the heartbeat and reload 1 s, resend waits 3 ms and 0.5 s, the pause
// after "MAVRO.0307" 10 s.
constexpr const char* TIME_SCALE = "60";
const std::string GROUP = "g-e2e";
const std::string TOPIC = "t-e2e";

struct Topic {
  std::string path;
  std::string mode = "SYSTEM_TIME";
  std::string timePattern;
  bool singleLine = true;
  std::string markTimePattern;
  std::string markRegex;
};

Topic systemTime(std::string path) {
  Topic t;
  t.path = std::move(path);
  return t;
}

OrderedJson groupsOf(const Topic& t) {
  OrderedJson topic = {{"LogTopicId", TOPIC},
                       {"Path", t.path},
                       {"TimeExtractMode", t.mode},
                       {"TimeExtractPattern", t.timePattern},
                       {"SingleLineLog", t.singleLine},
                       {"MultiLineLogMarkTimePattern", t.markTimePattern},
                       {"MultiLineLogMarkRegex", t.markRegex},
                       {"IsOsLog", false}};
  return OrderedJson::array({{{"GroupId", GROUP}, {"Topics", OrderedJson::array({topic})}}});
}

// A heartbeat answer switching collection on with `groups`.
std::string mavroPush(const OrderedJson& groups) {
  cloudsim::HbAnswer a;
  OrderedJson conf = {{"Groups", groups}};
  a.mavroConfig = agent::utils::json::dump(
      OrderedJson{{"enable", true}, {"conf", agent::utils::json::dump(conf)}});
  return cloudsim::hbResponseJson(a);
}

struct Uploaded {
  std::string message;
  std::uint64_t time = 0;
  std::string path;
  std::uint64_t line = 0;
};

std::vector<Uploaded> eventsOf(const Recorded& r) {
  std::vector<Uploaded> out;
  auto doc = agent::utils::json::parse(r.body);
  EXPECT_TRUE(doc.has_value()) << r.body;
  if (!doc) return out;
  for (const auto& e : (*doc)["log_events"]) {
    out.push_back({e["message"].get<std::string>(), e["time"].get<std::uint64_t>(),
                   e["path"].get<std::string>(), e["line_no"].get<std::uint64_t>()});
  }
  return out;
}

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

void append(const std::filesystem::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::app);
  f << text;
}

class LogsE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.start().has_value()); }

  // Starts the agent with `groups` already in conf_mavro.json (collection stays off until a push).
  void startAgent(const OrderedJson& groups = OrderedJson::array(),
                  const char* timeScale = TIME_SCALE) {
    auto files = AgentFiles::defaults(sim_.baseUrl());
    files.mavro["Groups"] = groups;
    home_ = std::make_unique<AgentHome>(std::move(files));
    ASSERT_TRUE(home_->start({}, {{"AGENT_TIME_SCALE", timeScale}}));
    ASSERT_TRUE(home_->waitForOutput("Agent starts successfully.", 30s))
        << home_->output() << home_->output(testsupport::Stream::Stderr);
  }

  void push(const OrderedJson& groups) {
    sim_.setDefaultReply(Route::AgentStatus, Reply::json(200, mavroPush(groups)));
  }

  std::string mavroLog() const { return home_->readFile("logs/mavro.log"); }

  // Log posts after request number `after`.
  std::vector<Recorded> posts(std::uint64_t after = 0) const {
    return sim_.requests(
        [after](const Recorded& r) { return r.route == Route::Logs && r.seq > after; });
  }

  // Waits until the uploads (after request `after`) carry line numbers up to `last`.
  std::vector<Uploaded> waitForLines(std::uint64_t last, std::uint64_t after = 0,
                                     std::chrono::milliseconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Uploaded> all;
    do {
      all.clear();
      for (const auto& r : posts(after)) {
        if (r.status != 201) continue;
        for (auto& e : eventsOf(r)) all.push_back(std::move(e));
      }
      std::uint64_t top = 0;
      for (const auto& e : all) top = std::max(top, e.line);
      if (top >= last) return all;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "lines up to " << last << " did not arrive\n" << mavroLog();
    return all;
  }

  // The committed state of `file` in record.json (offset, line number), once it reaches
  // `offset`.
  std::optional<agent::mavro::file::FileState> waitForRecord(const std::filesystem::path& file,
                                                             std::uint64_t offset) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<agent::mavro::file::FileState> found;
    while (std::chrono::steady_clock::now() < deadline) {
      found = recordOf(file);
      if (found && found->OffSet >= offset) return found;
      std::this_thread::sleep_for(20ms);
    }
    return found;
  }

  std::optional<agent::mavro::file::FileState> recordOf(const std::filesystem::path& file) {
    std::ifstream in(home_->workDir() / "record.json", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    auto states = agent::mavro::file::decodeStates(text);
    if (!states) return std::nullopt;
    auto fp = agent::utils::GetFileFingerPrint(file.string());
    for (const auto& s : states->States) {
      if (s.FingerPrint == fp) return s;
    }
    return std::nullopt;
  }

  // The MAVRO details of the heartbeats after request `after`, joined.
  std::string mavroDetails(std::uint64_t after) const {
    std::string out;
    for (const auto& r : sim_.requests(cloudsim::onRoute(Route::AgentStatus))) {
      if (r.seq <= after) continue;
      auto doc = agent::utils::json::parse(r.body);
      if (doc) out += (*doc)["meta_data"]["MAVRO"]["detail"].get<std::string>();
    }
    return out;
  }

  cloudsim::Sim sim_;
  testsupport::TempDir logs_;
  std::unique_ptr<AgentHome> home_;
};

}  // namespace

TEST_F(LogsE2E, NothingBeforeThePushThenExactGzippedBatchesThatAdvanceTheRecord) {
  const auto file = logs_.path() / "app.log";
  append(file, "first <a&b>\nsecond\n");
  startAgent();
  ASSERT_TRUE(sim_.waitForCount(cloudsim::onRoute(Route::AgentStatus), 3, 30s).size() >= 3);
  EXPECT_TRUE(posts().empty()) << "collection is off until a push switches it on";

  push(groupsOf(systemTime(testsupport::agentPath(logs_.path() / "*.log"))));
  auto got = waitForLines(2);
  ASSERT_EQ(got.size(), 2u);
  const auto first = posts().front();
  EXPECT_EQ(first.path,
            "/v1.0/" + cloudsim::MetadataDoc{}.projectId + "/groups/" + GROUP + "/logs");
  ASSERT_NE(first.header("Content-Encoding"), nullptr);
  EXPECT_EQ(*first.header("Content-Encoding"), "gzip");
  EXPECT_EQ(*first.header("Content-Type"), "application/json; charset=UTF-8");
  ASSERT_NE(first.header("x-log-md5"), nullptr);
  EXPECT_EQ(*first.header("x-log-md5"),
            agent::platform::toHex(agent::platform::md5(first.rawBody)));
  EXPECT_TRUE(first.verification.accepted()) << first.verification.reason;

  // The exact body: times are the collection time, so they are read back and checked apart.
  const auto ip = agent::utils::GetLocalIp();
  const auto host = agent::utils::GetHostName();
  std::string expected = R"({"log_events":[)";
  int n = 0;
  for (const auto& [msg, wire] :
       {std::pair<std::string, std::string>{"first <a&b>\n", R"(first \u003ca\u0026b\u003e\n)"},
        {"second\n", R"(second\n)"}}) {
    const auto& e = got[n];
    EXPECT_EQ(e.message, msg);
    const auto now =
        static_cast<std::uint64_t>(agent::utils::GetCurrTSInMs(std::chrono::system_clock::now()));
    EXPECT_LE(e.time, now);
    EXPECT_GT(e.time, now - 120000);
    if (n++) expected += ",";
    Json path = testsupport::agentPath(file);
    expected += R"({"message":")" + wire + R"(","time":)" + std::to_string(e.time) + R"(,"path":)" +
                path.dump() + R"(,"ip":")" + ip + R"(","host_name":")" + host + R"(","line_no":)" +
                std::to_string(n) + "}";
  }
  expected += R"(],"log_topic_id":")" + TOPIC + R"(","log_group_id":")" + GROUP + R"("})";
  EXPECT_EQ(first.body, expected);

  auto state = waitForRecord(file, std::filesystem::file_size(file));
  ASSERT_TRUE(state) << mavroLog();
  EXPECT_EQ(state->OffSet, std::filesystem::file_size(file));
  EXPECT_EQ(state->LineNumber, 2u);

  // Appended lines continue the numbering; nothing already sent is sent again.
  const auto mark = sim_.requests().size();
  append(file, "third\n");
  auto more = waitForLines(3, mark);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].message, "third\n");
  EXPECT_EQ(more[0].line, 3u);
}

TEST_F(LogsE2E, SixThousandLinesArriveAsFiveThousandAndOneThousand) {
  const auto file = logs_.path() / "big.log";
  append(file, numbered(1, 6000));
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(file))));
  auto got = waitForLines(6000);
  auto ok = posts();
  std::erase_if(ok, [](const Recorded& r) { return r.status != 201; });
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(eventsOf(ok[0]).size(), 5000u);
  EXPECT_EQ(eventsOf(ok[1]).size(), 1000u);
  EXPECT_EQ(eventsOf(ok[1]).front().line, 5001u);
  EXPECT_EQ(eventsOf(ok[1]).front().message, "line 5001\n");
}

// Each row: the answers to the first uploads of a one-line batch, how many times the line is
// sent before its position is settled (a kept batch is read and sent again on a later tick; a
// dropped one is not), and the report a later heartbeat carries.
TEST_F(LogsE2E, EachOutcomeMovesThePositionAndReportsAsItShould) {
  struct Row {
    std::string name;
    std::vector<Reply> replies;
    long sends;
    std::string report;  // text expected in a later heartbeat's MAVRO detail; empty: none
  };
  const std::vector<Row> rows = {
      {"201", {Reply::json(201)}, 1, ""},
      {"400 drop",
       {Reply::json(400, R"({"message":{"code":"MAVRO.0302","details":"too old"}})")},
       1,
       R"({"code":"MAVRO.0302","message":"too old"})"},
      {"400 keep",
       {Reply::json(400, R"({"message":{"code":"MAVRO.0399","details":"busy"}})")},
       2,
       R"({"code":"MAVRO.0399","message":"busy"})"},
      {"400 not json",
       {Reply::json(400, "<html>no</html>")},
       2,
       R"({"code":"MAVRO.AGENT.0005","message":"\u003chtml\u003eno\u003c/html\u003e"})"},
      {"401", {Reply::json(401, "denied")}, 2, R"({"code":"MAVRO.AGENT.0006","message":"denied"})"},
      {"200",
       {Reply::json(200)},
       2,
       R"({"code":"MAVRO.AGENT.0004","message":"Send log data to server failed."})"},
      {"503 x5 then 201",
       {Reply::json(503), Reply::json(503), Reply::json(503), Reply::json(503), Reply::json(503),
        Reply::json(201)},
       6,
       ""},
  };
  const auto file = logs_.path() / "rows.log";
  append(file, "row 0\n");
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(file))));
  ASSERT_TRUE(waitForRecord(file, std::filesystem::file_size(file))) << mavroLog();

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = recordOf(file);
    ASSERT_TRUE(before);
    const auto mark = sim_.requests().size();
    sim_.enqueue(cloudsim::Match::of(Route::Logs), row.replies);
    append(file, row.name + "\n");
    const auto size = std::filesystem::file_size(file);
    auto state = waitForRecord(file, size);
    ASSERT_TRUE(state && state->OffSet == size) << mavroLog();
    EXPECT_EQ(state->LineNumber, before->LineNumber + 1);

    auto tries = posts(mark);
    const auto sends = std::count_if(tries.begin(), tries.end(), [&](const Recorded& r) {
      auto events = eventsOf(r);
      return events.size() == 1 && events[0].message == row.name + "\n";
    });
    EXPECT_EQ(sends, row.sends);
    if (!row.report.empty()) {
      auto deadline = std::chrono::steady_clock::now() + 30s;
      while (mavroDetails(mark).find(row.report) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_NE(mavroDetails(mark).find(row.report), std::string::npos) << mavroDetails(mark);
    }
  }
  const auto log = mavroLog();
  EXPECT_NE(log.find("Data send 5 times, the request id is ["), std::string::npos);
  EXPECT_NE(log.find("Server error [500], retry... "), std::string::npos);
}

TEST_F(LogsE2E, ARestartAfterKillDeliversEveryLineAndNeverResendsCommittedOnes) {
  const auto file = logs_.path() / "busy.log";
  append(file, numbered(1, 20000));
  // Slow answers, so the kill lands with batches committed and others still queued.
  sim_.setDefaultReply(Route::Logs, Reply::json(201).after(300ms));
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(file))));
  ASSERT_TRUE(sim_.waitFor(
      [](const Recorded& r) { return r.route == Route::Logs && r.status == 201; }, 30s))
      << mavroLog();
  auto committed = waitForRecord(file, 1);
  ASSERT_TRUE(committed);
  ASSERT_TRUE(home_->signal(SIGKILL));
  ASSERT_TRUE(home_->waitExit(10s));
  committed = recordOf(file);  // what the killed run left committed
  ASSERT_TRUE(committed);
  ASSERT_LT(committed->LineNumber, 20000u) << "the kill came too late to show anything";

  const auto mark = sim_.requests().size();
  sim_.setDefaultReply(Route::Logs, Reply::json(201));
  ASSERT_TRUE(home_->start({}, {{"AGENT_TIME_SCALE", TIME_SCALE}}));
  waitForLines(20000, mark);

  std::set<std::uint64_t> seen;
  for (const auto& r : posts()) {
    for (const auto& e : eventsOf(r)) {
      EXPECT_EQ(e.message, "line " + std::to_string(e.line) + "\n");
      if (r.seq > mark) {
        EXPECT_GT(e.line, committed->LineNumber) << "committed before the kill, sent again";
      }
      seen.insert(e.line);
    }
  }
  EXPECT_EQ(seen.size(), 20000u);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 20000u);
}

// A pushed path in UTF-8 outside ASCII, in the folder and in the pattern: agent.exe must open the
// file by its wide name and send the path back in UTF-8, as the Linux agent passes the bytes on.
TEST_F(LogsE2E, AUnicodePathInAPushedConfigurationIsCollectedAndReportedAsPushed) {
  const auto dir = logs_.path() / "журнал-日志-ü";
  std::filesystem::create_directories(dir);
  const auto file = dir / "приложение.log";
  append(file, numbered(1, 2));
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(dir / "при*.log"))));
  auto got = waitForLines(2);
  ASSERT_EQ(got.size(), 2u) << mavroLog();
  for (const auto& e : got) EXPECT_EQ(e.path, testsupport::agentPath(file));
  EXPECT_EQ(got[1].message, "line 2\n");
  auto state = waitForRecord(file, std::filesystem::file_size(file));
  ASSERT_TRUE(state) << mavroLog();
  EXPECT_EQ(state->LineNumber, 2u);
}

// Some process of this machine has `file` open.
bool heldOpen(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    std::error_code fdError;
    for (std::filesystem::directory_iterator it(proc.path() / "fd", fdError), end;
         !fdError && it != end; it.increment(fdError)) {
      std::error_code linkError;
      if (std::filesystem::read_symlink(it->path(), linkError) == file) return true;
    }
  }
  return false;
}

// On Windows an antivirus or an editor may hold record.json open without delete sharing, and the
// replacement of a file held that way is refused until it lets go (the agent waits up to 10 s
// for that, then ends with status 1 as on any record failure: a 15-second hold ended it here).
// A short hold must stop nothing: collection goes on and the record catches up once the file is
// free. The holder is a Windows program: cmd with the file as the standard input of a ping of
// about three seconds.
TEST_F(LogsE2E, ARecordHeldOpenByAnotherProcessStopsNothingAndCatchesUp) {
  SKIP_ON_LINUX_AGENT("Linux has no sharing modes: an open file never blocks its replacement");
  const auto file = logs_.path() / "app.log";
  append(file, numbered(1, 2));
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(file))));
  waitForLines(2);
  ASSERT_TRUE(waitForRecord(file, std::filesystem::file_size(file))) << mavroLog();

  const auto record = std::filesystem::canonical(home_->workDir() / "record.json");
  std::string wine = "/usr/lib/wine/wine64", cmd = "cmd", c = "/c",
              line = "ping -n 4 127.0.0.1 > nul < " + testsupport::agentPath(record);
  char* argv[] = {wine.data(), cmd.data(), c.data(), line.data(), nullptr};
  pid_t holder = -1;
  ASSERT_EQ(::posix_spawn(&holder, wine.c_str(), nullptr, nullptr, argv, environ), 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  } reap{holder};
  ASSERT_TRUE(testsupport::waitUntil([&] { return heldOpen(record); }, 30s));

  const auto mark = sim_.requests().size();
  append(file, numbered(3, 4));
  auto got = waitForLines(4, mark);
  EXPECT_EQ(got.size(), 2u) << "the held record holds back no upload";
  EXPECT_TRUE(heldOpen(record)) << "released too early to prove anything";
  EXPECT_FALSE(home_->waitExit(0ms)) << mavroLog();

  ASSERT_TRUE(testsupport::waitUntil([&] { return !heldOpen(record); }, 60s));
  append(file, numbered(5, 5));
  auto state = waitForRecord(file, std::filesystem::file_size(file));
  ASSERT_TRUE(state) << mavroLog();
  EXPECT_EQ(state->LineNumber, 5u);
  EXPECT_FALSE(home_->waitExit(0ms)) << mavroLog();
}

// The System event log: agent.exe reads it through wevtapi, which under Wine returns no event or
// aborts the process, and a running agent.exe takes no fake; its rules are tested with a fake of
// the event-log interface (unit tests) and docs/windows.md says how to check it on a server.
TEST_F(LogsE2E, TheSystemEventLogReachesTheServer) {
  SKIP_ON_LINUX_AGENT("only Windows has the System event log");
  SKIP_ON_WINDOWS_AGENT(
      "Wine's event log API (wevtapi) returns no event and aborts the process on bookmarks and "
      "publisher metadata, and agent.exe has no way to take a fake of it");
}

TEST_F(LogsE2E, ARenamedFileKeepsItsOffset) {
  const auto file = logs_.path() / "app.log";
  append(file, numbered(1, 3));
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(logs_.path() / "app*"))));
  waitForLines(3);
  ASSERT_TRUE(waitForRecord(file, std::filesystem::file_size(file)));

  const auto mark = sim_.requests().size();
  const auto moved = logs_.path() / "app-1";
  std::filesystem::rename(file, moved);
  append(moved, numbered(4, 5));
  auto got = waitForLines(5, mark);
  ASSERT_EQ(got.size(), 2u) << "only the lines written after the rename";
  EXPECT_EQ(got[0].message, "line 4\n");
  EXPECT_EQ(got[0].line, 4u);
  EXPECT_EQ(got[1].line, 5u);
}

TEST_F(LogsE2E, ASystemTimeTopicSkipsWhatItsFilesHeldAtStartUp) {
  const auto file = logs_.path() / "sys.log";
  append(file, "old 1\nold 2\n");
  const auto groups = groupsOf(systemTime(testsupport::agentPath(file)));
  startAgent(groups);
  // The start position is committed before any tick, at the end of what the file holds.
  auto start = waitForRecord(file, std::filesystem::file_size(file));
  ASSERT_TRUE(start && start->OffSet == std::filesystem::file_size(file)) << mavroLog();
  EXPECT_EQ(start->LineNumber, 0u);

  push(groups);
  append(file, "new 1\n");
  auto got = waitForLines(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "new 1\n");
  EXPECT_EQ(got[0].line, 1u);

  // A file that appears later is read from its start.
  const auto later = logs_.path() / "sys2.log";
  const auto mark = sim_.requests().size();
  append(later, "fresh\n");
  push(groupsOf(systemTime(testsupport::agentPath(logs_.path() / "sys*.log"))));
  auto fresh = waitForLines(1, mark);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(fresh.back().message, "fresh\n");
}

namespace {

// A time `ago` before now as "YYYY-MM-DD hh:mm:ss" in UTC, and its milliseconds.
std::pair<std::string, std::uint64_t> utcStamp(std::chrono::seconds ago) {
  auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() - ago);
  return {fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(t))),
          static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count())};
}

}  // namespace

// Multi-line records whose start is marked by an expression or by a time, each stamped with the
// time its text carries.
TEST_F(LogsE2E, MultiLineRecordsByRegexAndByTimePattern) {
  const auto [t1, ms1] = utcStamp(3600s);
  const auto [t2, ms2] = utcStamp(1800s);
  const auto [old, oldMs] = utcStamp(std::chrono::hours(24 * 8));
  struct Case {
    std::string name;
    Topic topic;
    std::string text;
    std::vector<std::pair<std::string, std::uint64_t>> want;
  };
  const std::vector<Case> cases = {
      {"regex",
       {"", "LOG_TIME", "YYYY-MM-DD hh:mm:ss ZZZZ", false, "", R"(^\[)"},
       "[" + t1 + " +0000] boom\n  at a\n  at b\n[" + old + " +0000] too old\n[" + t2 +
           " +0000] done\n",
       {{"[" + t1 + " +0000] boom\n  at a\n  at b\n", ms1}, {"[" + t2 + " +0000] done\n", ms2}}},
      {"time mark",
       {"", "LOG_TIME", "YYYY-MM-DD hh:mm:ss ZZZZ", false, "YYYY-MM-DD hh:mm:ss", ""},
       "head without a time\n" + t1 + " +0000 first\n\tcontinued\n" + t2 + " +0000 second\n",
       {{t1 + " +0000 first\n\tcontinued\n", ms1}, {t2 + " +0000 second\n", ms2}}},
  };
  startAgent();
  OrderedJson groups = OrderedJson::array();
  int i = 0;
  for (const auto& c : cases) {
    const auto file = logs_.path() / (std::to_string(i) + ".log");
    append(file, c.text);
    auto topic = c.topic;
    topic.path = testsupport::agentPath(file);
    auto g = groupsOf(topic)[0];
    g["GroupId"] = "g" + std::to_string(i++);
    groups.push_back(g);
  }
  push(groups);
  for (i = 0; i < static_cast<int>(cases.size()); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto group = "/groups/g" + std::to_string(i) + "/logs";
    auto post = sim_.waitFor(
        [&](const Recorded& r) { return r.route == Route::Logs && r.path.ends_with(group); }, 30s);
    ASSERT_TRUE(post) << mavroLog();
    auto got = eventsOf(*post);
    ASSERT_EQ(got.size(), cases[i].want.size()) << post->body;
    for (std::size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].message, cases[i].want[k].first);
      EXPECT_EQ(got[k].time, cases[i].want[k].second);
    }
  }
}

// An old file whose writer died mid-line sits beside the file being written: the new lines are not
// held back by it, and its last piece, which nobody will finish, is sent once.
TEST_F(LogsE2E, AStalledOldFileDoesNotHoldBackTheActiveOneAndItsPieceGoesOnce) {
  const auto stalled = logs_.path() / "a-stalled.log";
  const auto active = logs_.path() / "b-active.log";
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(logs_.path() / "*.log"))));
  // Written after the push, so both are read from their start (older first).
  append(stalled, "old 1\ncut mid-li");
  std::filesystem::last_write_time(stalled, std::filesystem::file_time_type::clock::now() - 1h);
  append(active, numbered(1, 3));
  waitForLines(3);
  const auto mark = sim_.requests().size();
  append(active, numbered(4, 5));
  waitForLines(5, mark);

  std::vector<std::string> sent;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    sent.clear();
    for (const auto& r : posts()) {
      if (r.status != 201) continue;
      for (const auto& e : eventsOf(r)) {
        if (e.path == testsupport::agentPath(stalled)) sent.push_back(e.message);
      }
    }
    if (sent.size() >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Long enough for a second sending of the piece, were there one.
  std::this_thread::sleep_for(300ms);
  sent.clear();
  for (const auto& r : posts()) {
    if (r.status != 201) continue;
    for (const auto& e : eventsOf(r)) {
      if (e.path == testsupport::agentPath(stalled)) sent.push_back(e.message);
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"old 1\n", "cut mid-li"})) << mavroLog();
}

// A stack trace flushed line by line, its last line written two ticks after the others, still
// goes out as one record.
TEST_F(LogsE2E, AContinuationWrittenTwoTicksLateJoinsItsRecord) {
  // Ticks of 100 ms and a quiet period of 500 ms: the late line comes well inside it.
  startAgent(OrderedJson::array(), "10");
  const auto file = logs_.path() / "trace.log";
  Topic t;
  t.path = testsupport::agentPath(file);
  t.singleLine = false;
  t.markRegex = "^E ";
  push(groupsOf(t));
  append(file, "E zero\n");
  waitForLines(1);  // the topic is collecting
  const auto mark = sim_.requests().size();
  append(file, "E boom\n  at a\n");
  std::this_thread::sleep_for(250ms);  // the writer's own pause, not a wait for the agent
  append(file, "  at b\n");
  auto got = waitForLines(2, mark);
  ASSERT_EQ(got.size(), 1u) << mavroLog();
  EXPECT_EQ(got[0].message, "E boom\n  at a\n  at b\n");
  EXPECT_EQ(mavroLog().find("cant't match the time pattern"), std::string::npos) << mavroLog();
}

// The server refuses one batch for its content, every time: it is dropped after five refusals
// and reported, and the batches around it go through.
TEST_F(LogsE2E, ABatchRefusedForItsContentIsDroppedAndTheOthersGoThrough) {
  sim_.handle(cloudsim::Match::of(Route::Logs), [](const Recorded& r) {
    if (r.body.find("poison") != std::string::npos) {
      return Reply::json(400, R"({"message":{"code":"MAVRO.0399","details":"bad content"}})");
    }
    return Reply::json(201);
  });
  const auto bad = logs_.path() / "a-bad.log";
  const auto good = logs_.path() / "b-good.log";
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(logs_.path() / "*.log"))));
  append(bad, "poison\n");
  std::filesystem::last_write_time(bad, std::filesystem::file_time_type::clock::now() - 1h);
  append(good, numbered(1, 2));
  waitForLines(2);
  const auto mark = sim_.requests().size();
  append(good, numbered(3, 4));
  waitForLines(4, mark);

  const auto refused = [&] {
    return sim_
        .requests([](const Recorded& r) {
          return r.route == Route::Logs && r.body.find("poison") != std::string::npos;
        })
        .size();
  };
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (mavroDetails(0).find("MAVRO.AGENT.0009") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(mavroDetails(0).find("MAVRO.AGENT.0009"), std::string::npos) << mavroLog();
  EXPECT_EQ(refused(), 5u);
  auto state = waitForRecord(bad, std::filesystem::file_size(bad));
  ASSERT_TRUE(state) << mavroLog();
  EXPECT_EQ(state->OffSet, std::filesystem::file_size(bad)) << "the refused batch is passed over";
  // And it is not sent again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(refused(), 5u);
}

// The chaos run, for people rather than CI (it takes minutes): with AGENT_CHAOS_CYCLES=100 (the
// default), ./build/default/e2e_tests --gtest_also_run_disabled_tests
// --gtest_filter='LogsE2E.DISABLED_KillNineInALoopWhileAFileGrows'.
// A writer appends numbered lines the whole time; the agent is killed with SIGKILL at a random
// instant and started again, `cycles` times. Then every line written must arrive: the figures
// (lines written, lost, duplicated per kill) are printed.
TEST_F(LogsE2E, DISABLED_KillNineInALoopWhileAFileGrows) {
  const char* env = std::getenv("AGENT_CHAOS_CYCLES");
  const int cycles = env != nullptr ? std::max(1, std::atoi(env)) : 100;
  const auto file = logs_.path() / "grow.log";
  append(file, numbered(1, 1));
  std::atomic<int> written = 1;
  std::atomic<bool> writing = true;
  sim_.setDefaultReply(Route::Logs, Reply::json(201));
  startAgent();
  push(groupsOf(systemTime(testsupport::agentPath(file))));
  // Killed before it has seen the file at all, the agent would start it at its end at the restart
  // (a system-time topic skips what its files held before the agent ran): that is by design, so
  // the kills begin once the file is in the record.
  ASSERT_TRUE(waitForRecord(file, 1)) << mavroLog();
  std::thread writer([&] {
    while (writing) {
      const int n = written + 1;
      append(file, numbered(n, n));
      written = n;
      std::this_thread::sleep_for(1ms);
    }
  });

  std::mt19937 random(20261218);
  std::uniform_int_distribution<int> lifeMs(200, 1500);
  for (int i = 0; i < cycles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(lifeMs(random)));
    ASSERT_TRUE(home_->signal(SIGKILL));
    ASSERT_TRUE(home_->waitExit(10s));
    ASSERT_TRUE(home_->start({}, {{"AGENT_TIME_SCALE", TIME_SCALE}}));
  }
  writing = false;
  writer.join();
  const int total = written;

  // Lines are told by their text: a line number that went wrong must not hide a line.
  std::map<int, int> seen;
  int misnumbered = 0;
  const auto count = [&] {
    seen.clear();
    misnumbered = 0;
    for (const auto& r : posts()) {
      if (r.status != 201) continue;
      for (const auto& e : eventsOf(r)) {
        const int n = std::atoi(e.message.c_str() + 5);
        ++seen[n];
        if (e.message != "line " + std::to_string(n) + "\n" ||
            e.line != static_cast<std::uint64_t>(n)) {
          ++misnumbered;
        }
      }
    }
    return seen.contains(total);
  };
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!count() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  int lost = 0;
  long duplicated = 0;
  for (int line = 1; line <= total; ++line) {
    auto it = seen.find(line);
    if (it == seen.end()) {
      ++lost;
    } else {
      duplicated += it->second - 1;
    }
  }
  std::printf(
      "chaos: %d kills, %d lines written, %d lost, %ld duplicated (%.1f per kill), %d with a "
      "wrong line number\n",
      cycles, total, lost, duplicated, static_cast<double>(duplicated) / cycles, misnumbered);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(misnumbered, 0);
}
