// The live page's side of the simulator: bodies decoded for people within a budget, the bounded
// history and record, and the controls a tester drives through the page's API.
#include <gtest/gtest.h>

#include "cloudsim/bodyview.h"
#include "cloudsim/record.h"
#include "cloudsim/sim.h"
#include "cloudsim/viewer.h"
#include "core/utils/text/json.h"
#include "unit/cloudsim/client.h"

using namespace std::chrono_literals;
using agent::utils::json::Json;
using cloudsim::Recorded;
using cloudsim::Route;
using cloudsim_test::Call;
using cloudsim_test::send;

namespace {

// Reports bad JSON as a failure and returns null in its place, so that the test goes on to its own
// checks.
Json parsed(const std::string& text) {
  auto j = agent::utils::json::parse(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// Builds a record by hand, so the view, history and recorder tests need no running simulator. seq
// is left alone: the history test sets it, and the recorder numbers its records itself.
Recorded request(Route route, std::string body, std::string answer = {}) {
  Recorded r;
  r.route = route;
  r.body = std::move(body);
  r.answer = std::move(answer);
  return r;
}

// Two metrics that differ where the view has to choose: the first has dimensions and a plain name,
// the second has none and carries its original name and prefix in extra_info.
const std::string METRICS =
    R"([{"metric":{"namespace":"AGT.ECS","dimensions":[{"name":"instance_id","value":"i-1"},)"
    R"({"name":"mount","value":"/"}],"metric_name":"cpu_usage"},"ttl":172800,"collect_time":1,)"
    R"("value":12.5,"unit":"%"},)"
    R"({"metric":{"namespace":"AGT.ECS","dimensions":[],"metric_name":"disk_usedPercent_9f86",)"
    R"("extra_info":{"origin_metric_name":"disk_usedPercent","metric_prefix":"/data"}},)"
    R"("ttl":172800,"collect_time":1,"value":41.27,"unit":"%"}])";

// Makes an upload of any size: the body grows with lines times lineBytes, and line numbers start
// at 1.
std::string logUpload(std::size_t lines, std::size_t lineBytes) {
  Json events = Json::array();
  for (std::size_t i = 0; i < lines; ++i)
    events.push_back({{"message", std::string(lineBytes, 'x')},
                      {"time", 1},
                      {"path", "/var/log/app.log"},
                      {"ip", "127.0.0.1"},
                      {"host_name", "h"},
                      {"line_no", i + 1}});
  return agent::utils::json::dump(
      Json{{"log_events", events}, {"log_topic_id", "t1"}, {"log_group_id", "g1"}});
}

}  // namespace

TEST(CloudSimBodyView, EachKindOfBodyGetsItsView) {
  // This record has an empty body as well as a decode error, and must show as "error" and not as
  // "empty".
  Recorded broken = request(Route::Logs, "");
  broken.decodeError = "gunzip: invalid gzip data";
  struct Case {
    const char* what;
    Recorded r;
    const char* kind;
  } cases[] = {
      {"metric post", request(Route::MetricData, METRICS), "metrics"},
      {"detail metric post", request(Route::DetailedMetricData, METRICS), "metrics"},
      {"metric post of an empty list", request(Route::MetricData, "null"), "metrics"},
      {"metric route, not a metric list", request(Route::MetricData, R"({"a":1})"), "json"},
      {"log upload", request(Route::Logs, logUpload(2, 10)), "logs"},
      {"log route without events", request(Route::Logs, R"({"log_group_id":"g"})"), "json"},
      {"heartbeat", request(Route::AgentStatus, R"({"status":"running"})"), "heartbeat"},
      {"task reply", request(Route::TaskReply, R"({"tasks":[]})"), "json"},
      {"not JSON", request(Route::Events, "plain <text>"), "text"},
      {"no body", request(Route::TaskPull, ""), "empty"},
      {"undecodable gzip", broken, "error"},
  };
  // The route alone does not settle the kind. On the metric route "null" counts as an empty list
  // and gives "metrics", while an object falls back to "json"; a body that does not parse becomes
  // "text".
  for (const auto& c : cases) EXPECT_EQ(cloudsim::viewOf(c.r)["kind"], c.kind) << c.what;
}

TEST(CloudSimBodyView, MetricRowsLogLinesAndPushedConfigurationsReadPlainly) {
  auto metrics = cloudsim::viewOf(request(Route::MetricData, METRICS));
  // Values become strings and dimensions are joined as name=value. The second row's name is put
  // together from origin_metric_name and metric_prefix, so the name actually sent is kept beside
  // it as wire_name; the first row needs no such member.
  EXPECT_EQ(metrics["rows"], parsed(R"([
      {"name":"cpu_usage","value":"12.5","unit":"%","dimensions":"instance_id=i-1, mount=/"},
      {"name":"disk_usedPercent /data","value":"41.27","unit":"%","dimensions":"",
       "wire_name":"disk_usedPercent_9f86"}])"));

  auto logs = cloudsim::viewOf(request(Route::Logs, logUpload(2, 3)));
  EXPECT_EQ(logs["group"], "g1");
  EXPECT_EQ(logs["topic"], "t1");
  ASSERT_EQ(logs["lines"].size(), 2u);
  // Index 1 is the second line, hence line_no 2; numbers are turned into strings here too.
  EXPECT_EQ(logs["lines"][1], parsed(R"({"time":"1","path":"/var/log/app.log","line_no":"2",
                                         "message":"xxx"})"));

  // The heartbeat's detail and the answer's configuration are JSON texts inside strings.
  const std::string answer =
      R"({"version":"1.1.5","download_url":"","mavro_config":"{\"enable\":true,\"conf\":)"
      R"(\"{\\\"Groups\\\":[]}\"}","kymo_config":"","md5":""})";
  auto hb = cloudsim::viewOf(request(
      Route::AgentStatus,
      R"({"status":"stopped","meta_data":{"MAVRO":{"detail":"{\"errors\":[]}"}}})", answer));
  // The view opens up JSON held in strings: detail was sent as text and is shown as an object, so
  // a reader sees no escaped quotes.
  EXPECT_EQ(parsed(hb["sent"].get<std::string>())["meta_data"]["MAVRO"]["detail"],
            parsed(R"({"errors":[]})"));
  // Of the five members only mavro_config and version have content, and they keep the order they
  // had in the answer.
  ASSERT_EQ(hb["pushed"].size(), 2u) << "empty members push nothing: " << hb["pushed"];
  EXPECT_EQ(hb["pushed"][0]["member"], "mavro_config");
  EXPECT_EQ(parsed(hb["pushed"][0]["text"].get<std::string>()),
            parsed(R"({"enable":true,"conf":{"Groups":[]}})"));
  EXPECT_EQ(hb["pushed"][1]["member"], "version");
  EXPECT_FALSE(hb.contains("answer")) << "already shown as what it pushes";

  auto text = cloudsim::viewText(metrics, "  ");
  EXPECT_NE(text.find("  cpu_usage = 12.5 %  [instance_id=i-1, mount=/]\n"), std::string::npos)
      << text;
}

TEST(CloudSimBodyView, StaysWithinItsBudgetAndCountsWhatItLeftOut) {
  // The messages alone come to 1000 * 100 = 100,000 bytes against a budget of 8192, so most lines
  // must go. Those shown and those counted as omitted have to add up to 1000 again.
  const std::size_t budget = 8 * 1024;
  auto logs = cloudsim::viewOf(request(Route::Logs, logUpload(1000, 100)), budget);
  const std::size_t kept = logs["lines"].size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1000u);
  EXPECT_EQ(kept + logs["omitted"].get<std::size_t>(), 1000u);
  // The budget is not an exact limit on the dumped view; the test allows up to twice as much.
  EXPECT_LT(agent::utils::json::dump(logs).size(), budget * 2);

  // A long JSON text is cut, and never inside a UTF-8 character.
  Json big = Json::array();
  // Each entry takes two bytes for the letter, two quotes and a comma, so the array is about
  // 10,000 bytes long and passes the budget of 8192.
  for (int i = 0; i < 2000; ++i) big.push_back("é");
  auto view = cloudsim::viewOf(request(Route::Events, agent::utils::json::dump(big)), budget);
  EXPECT_EQ(view["truncated"], true);
  const auto& shown = view["text"].get_ref<const std::string&>();
  // The extra 100 bytes leave room for the note that tells how much was cut.
  EXPECT_LT(shown.size(), budget + 100);
  EXPECT_NE(shown.find("more bytes not kept"), std::string::npos);
  for (std::size_t cut = 1; cut < 8; ++cut) {
    // The text is one byte followed by three characters of two bytes, so whole prefixes have 1, 3,
    // 5 or 7 bytes. A cut at 4 would split the second é, which is why an even length shows a
    // broken character.
    auto t = cloudsim::capText("aééé", cut);
    // The note about the cut starts on a new line. If nothing was cut there is no newline, and
    // substr returns the whole text.
    auto body = t.substr(0, t.find('\n'));
    EXPECT_TRUE(agent::utils::json::parse(Json(body).dump()).has_value()) << cut;
    EXPECT_EQ(body.size() % 2, 1u) << "whole characters only, cut at " << cut;
  }
}

TEST(CloudSimHistory, KeepsTheMostRecentNewestFirst) {
  // Room for three: after five additions seq 3, 4 and 5 remain.
  cloudsim::History history(3);
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    Recorded r = request(Route::Events, "{}");
    r.seq = seq;
    history.add(r, seq == 5 ? "paused: answered 503" : "");
  }
  auto all = history.newerThan(0);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["seq"], 5);
  EXPECT_EQ(all[2]["seq"], 3);
  EXPECT_EQ(all[0]["note"], "paused: answered 503");
  // The bound is exclusive, so a caller can pass the highest seq it has seen and get only what
  // came later.
  auto fresh = history.newerThan(4);
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0]["seq"], 5);
  EXPECT_TRUE(history.newerThan(5).empty());
}

TEST(CloudSimRecorder, ALimitedRecordDropsTheOldestAndStillWaits) {
  cloudsim::Recorder recorder(3);
  // The recorder numbers the records from 1, so bodies "0" to "4" become seq 1 to 5. With a limit
  // of three, "0" and "1" are dropped, and the numbers of the rest do not change.
  for (int i = 0; i < 5; ++i) recorder.add(request(Route::Events, std::to_string(i)));
  auto kept = recorder.all();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept.front().seq, 3u);
  EXPECT_EQ(kept.back().seq, 5u);
  // With a deadline that has already come, the waits cannot block and only report what the record
  // holds now.
  auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(recorder.waitFor([](const Recorded& r) { return r.body == "4"; }, now));
  EXPECT_FALSE(recorder.waitFor([](const Recorded& r) { return r.body == "0"; }, now));
  // All three kept records match, but only the first two are returned, oldest first: seq 3 and 4.
  auto two = recorder.waitForCount([](const Recorded&) { return true; }, 2, now);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1].seq, 4u);
}

namespace {

// Gives each test a fresh simulator with the page switched on. api acts as the page and post acts
// as the agent; the two use different base addresses, so tests can change a control and then see
// its effect on agent traffic.
class CloudSimPage : public ::testing::Test {
 protected:
  // Signatures are off because post sends unsigned bodies. A failed start ends here, and
  // GoogleTest then skips the test body.
  void SetUp() override {
    cloudsim::Options o;
    o.page = true;
    o.verifySignatures = false;
    sim = std::make_unique<cloudsim::Sim>(o);
    ASSERT_TRUE(sim->start().has_value());
  }
  cloudsim_test::Response api(const std::string& what, const std::string& body) {
    Call c;
    // pageUrl already ends in a slash. The JSON content type below is required, since the API
    // refuses form posts with 403.
    c.url = sim->pageUrl() + "api/" + what;
    c.body = body;
    c.headers.set("Content-Type", "application/json");
    return send(c);
  }
  // The timeout can be raised for tests in which the simulator holds back its answer on purpose.
  cloudsim_test::Response post(const std::string& path, long timeoutMs = 5000) {
    Call c;
    c.url = sim->baseUrl() + path;
    c.body = "{}";
    c.timeoutMs = timeoutMs;
    return send(c);
  }
  Json heartbeatAnswer() { return parsed(post("/V1.0/p/agent-status").body); }

  std::unique_ptr<cloudsim::Sim> sim;
};

}  // namespace

TEST_F(CloudSimPage, PauseAnswersEndpointsAsChosenButNeverTheMetadataService) {
  // Naming a route limits the pause to that endpoint; without one, as in the later calls, other
  // endpoints such as events and agent-status are affected too.
  ASSERT_EQ(api("pause", R"({"mode":"503","seconds":60,"route":"logs"})").status, 200);
  EXPECT_EQ(post("/v1.0/p/groups/g/logs").status, 503);
  EXPECT_EQ(post("/V1.0/p/metric-data").status, 201) << "only the chosen endpoint";
  auto shown = parsed(cloudsim_test::get(sim->pageUrl() + "api/state").body);
  // The list is newest first, so index 0 is the metric post and index 1 the paused log upload.
  EXPECT_EQ(shown["requests"][1]["note"], "paused: answered 503");
  EXPECT_EQ(shown["controls"]["pause"]["route"], "logs");
  ASSERT_EQ(api("resume", "{}").status, 200);
  EXPECT_EQ(post("/v1.0/p/groups/g/logs").status, 201);

  ASSERT_EQ(api("pause", R"({"mode":"close","seconds":60})").status, 200);
  auto closed = post("/V1.0/p/events");
  EXPECT_NE(closed.code, CURLE_OK);
  // The request is still recorded although nothing was answered, and status 0 marks that.
  EXPECT_EQ(sim->requests().back().status, 0);
  EXPECT_EQ(cloudsim_test::get(sim->baseUrl() + "/openstack/latest/meta_data.json").status, 200);

  // Replaces the 60 second pause that is still running, without a resume in between.
  ASSERT_EQ(api("pause", R"({"mode":"hang","seconds":1})").status, 200);
  auto t0 = std::chrono::steady_clock::now();
  // The client would wait 10 seconds, so an error after about one second comes from the simulator
  // closing the connection and not from curl's timeout.
  auto hung = post("/V1.0/p/agent-status", 10000);
  EXPECT_NE(hung.code, CURLE_OK) << "no answer, then the connection is closed";
  // The pause began before t0 was taken, so the measured wait can fall slightly short of one
  // second.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(post("/V1.0/p/agent-status").status, 200) << "the pause has ended";
}

TEST_F(CloudSimPage, PushesGoIntoEveryLaterHeartbeatAnswerUntilCleared) {
  EXPECT_EQ(heartbeatAnswer()["mavro_config"], "");
  ASSERT_EQ(api("push", R"({"log":{"enable":true,"path":"/srv/app/*.log","group":"g7"}})").status,
            200);
  // Sent separately from the log push, yet both show up in the answers below: pushing one part
  // leaves the other in place.
  ASSERT_EQ(api("push", R"({"metrics":{"enable":false}})").status, 200);
  // The second round shows that an answer does not use up what was pushed.
  for (int i = 0; i < 2; ++i) {
    auto answer = heartbeatAnswer();
    auto mavro = parsed(answer["mavro_config"].get<std::string>());
    EXPECT_EQ(mavro["enable"], true);
    auto groups = parsed(mavro["conf"].get<std::string>())["Groups"];
    EXPECT_EQ(groups[0]["GroupId"], "g7");
    EXPECT_EQ(groups[0]["Topics"][0]["Path"], "/srv/app/*.log");
    EXPECT_EQ(parsed(answer["kymo_config"].get<std::string>())["enable"], false);
    EXPECT_EQ(answer["version"], "1.1.5") << "the rest of the answer stays";
  }
  ASSERT_EQ(api("push", R"({"clear":true})").status, 200);
  // After clearing, the member is an empty string again, as it was before the first push.
  EXPECT_EQ(heartbeatAnswer()["mavro_config"], "");
}

TEST_F(CloudSimPage, QueuedTasksGoToTheNextPullOnly) {
  auto shell = api("task", R"({"command":"echo hi","work_path":"/tmp","timeout":30,"cron":""})");
  ASSERT_EQ(shell.status, 200);
  auto invocation = parsed(shell.body)["invocation_id"].get<std::string>();
  // Cancelling does not take the shell task out of the queue. It adds a second task that names the
  // first one's id, so both come with the next pull, in the order they were queued.
  ASSERT_EQ(api("task", R"({"cancel":")" + invocation + R"("})").status, 200);

  auto tasks = parsed(post("/V1.0/p/task/pull/i-1").body)["tasks"];
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(tasks[0]["invocation_id"], invocation);
  EXPECT_EQ(tasks[0]["command"], "RUN_SHELL");
  EXPECT_EQ(tasks[0]["cmd_meta"]["command"], "echo hi");
  EXPECT_EQ(tasks[0]["cmd_meta"]["work_path"], "/tmp");
  EXPECT_EQ(tasks[0]["timeout"], 30);
  EXPECT_EQ(tasks[1]["command"], "CANCEL");
  EXPECT_EQ(tasks[1]["cmd_meta"]["invocation_id"], invocation);
  // The cancel task has an id of its own; the one it aims at is found only in cmd_meta.
  EXPECT_NE(tasks[1]["invocation_id"], invocation);
  EXPECT_TRUE(parsed(post("/V1.0/p/task/pull/i-1").body)["tasks"].empty());

  // The pull above emptied the queue, so exactly MAX_QUEUED_TASKS fit before the next one is
  // refused.
  for (std::size_t i = 0; i < cloudsim::MAX_QUEUED_TASKS; ++i)
    ASSERT_EQ(api("task", R"({"command":"true"})").status, 200);
  EXPECT_EQ(api("task", R"({"command":"true"})").status, 429) << "the queue is bounded";
}

TEST_F(CloudSimPage, RefusesChangesThatDoNotComeFromThePageOrMakeNoSense) {
  // Each row changes one thing about a task request. Requests whose content type, origin or host
  // does not fit the page get 403, while a body that is malformed or incomplete gets 400.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long status;
  } cases[] = {
      {"from the page", {{"Content-Type", "application/json"}}, R"({"command":"id"})", 200},
      {"localhost names it too",
       {{"Content-Type", "application/json"}, {"Host", "localhost:" + std::to_string(sim->port())}},
       R"({"command":"id"})",
       200},
      {"another site's form", {{"Content-Type", "application/x-www-form-urlencoded"}}, "a=1", 403},
      {"another origin",
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       R"({"command":"id"})",
       403},
      {"another host name (DNS rebinding)",
       {{"Content-Type", "application/json"},
        {"Host", "evil.example:" + std::to_string(sim->port())}},
       R"({"command":"id"})",
       403},
      {"not JSON", {{"Content-Type", "application/json"}}, "command=id", 400},
      {"no command", {{"Content-Type", "application/json"}}, R"({"command":""})", 400},
  };
  for (const auto& c : cases) {
    // Built by hand and not through api, because the rows need to choose the content type and
    // replace the Host header that curl would send.
    Call call;
    call.url = sim->pageUrl() + "api/task";
    call.body = c.body;
    for (const auto& [k, v] : c.headers) call.headers.set(k, v);
    EXPECT_EQ(send(call).status, c.status) << c.what;
  }
  EXPECT_EQ(api("pause", R"({"mode":"sometimes","seconds":5})").status, 400);
  EXPECT_EQ(api("pause", R"({"mode":"503","seconds":0})").status, 400);
  // The metadata service cannot be paused, so naming its route counts as a bad value.
  EXPECT_EQ(api("pause", R"({"mode":"503","seconds":5,"route":"meta_data"})").status, 400);
  EXPECT_EQ(api("push", R"({"log":{"enable":"yes"}})").status, 400);
  // An unknown action is a missing path, hence 404 and not 400.
  EXPECT_EQ(api("launch", "{}").status, 404);
}

TEST_F(CloudSimPage, ServesItsOwnFilesUnderAStrictPolicyAndRecordsNoneOfIt) {
  // The empty name stands for the page itself, served at pageUrl.
  for (const char* file : {"", "page.css", "page.js", "favicon.svg"}) {
    Call c;
    c.method = "GET";
    c.url = sim->pageUrl() + file;
    auto res = send(c);
    EXPECT_EQ(res.status, 200) << file;
    // Nothing inline runs and nothing from elsewhere loads, whatever a decoded body holds.
    EXPECT_NE(res.headers.find("Content-Security-Policy: default-src 'none'; script-src 'self';"),
              std::string::npos)
        << file << res.headers;
    EXPECT_NE(res.headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << file;
    // The icon is left out of this check because a standalone SVG has to name its XML namespace,
    // which is written as a URL.
    if (std::string_view(file) != "favicon.svg") {
      EXPECT_EQ(res.body.find("://"), std::string::npos) << file << " names something elsewhere";
    }
  }
  // Redirects are not followed unless a Call asks for it, so the 302 itself is visible here.
  EXPECT_EQ(cloudsim_test::get(sim->baseUrl() + "/_sim").status, 302);
  EXPECT_EQ(cloudsim_test::get(sim->pageUrl() + "nothing").status, 404);
  EXPECT_TRUE(sim->requests().empty()) << "the page's own traffic is not the agent's";
}
