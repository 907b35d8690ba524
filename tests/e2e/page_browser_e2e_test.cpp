// The simulator's live page in a real browser (Debian's Chromium driven by playwright-core, both
// installed by scripts/install-deps.sh): recorded traffic must read as a person expects, bodies
// must stay text, and the page's form must change what the next heartbeat answer pushes. The
// screenshot lands in the build folder's artifacts/.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cloudsim/scenario.h"
#include "cloudsim/sim.h"
#include "core/utils/text/json.h"
#include "support/agent_kind.h"
#include "support/temp_dir.h"
#include "unit/cloudsim/client.h"

// Posts signed traffic to a simulator in the same process, hands its page to a node script and
// judges the JSON that script prints. Order matters: the key and the demo scenario come before the
// first post, the four posts before the browser, and one more heartbeat after it, since the form
// sent in the browser changes that heartbeat's answer. runFor brings the script's result back
// through a file, and hasRow and anyStartsWith search its arrays. A missing browser, node or
// playwright-core skips the test before the simulator starts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent::utils::json::Json;

const cloudsim_test::Key KEY{"PAGEAK0001", "page-secret-0001", ""};

// The first executable match in PATH order wins. An unset PATH is read as an empty one and gives
// nullopt.
std::optional<fs::path> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path p = fs::path(dir) / name;
    // An empty entry, as in "/a::/b", would leave the bare name and find a file in the working
    // directory, so it is passed over.
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

struct ChildRun {
  int status = -1;  // exit status, -1 when it did not exit by itself in time
  std::string out;
};

// Runs `argv` with its standard output in `outFile`, ending it at `timeout`.
ChildRun runFor(const std::vector<std::string>& argv, const fs::path& outFile,
                std::chrono::seconds timeout) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; standard error stays the test's own. With a file nothing
  // has to be drained while waiting, so a long output cannot block the child as a full pipe would.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers. They point into argv's strings, which stay in place
  // until the call returns; the null after them ends the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  ChildRun run;
  // posix_spawn does not search PATH, so argv[0] must be a path, which is why the caller passes
  // what onPath found. Errors come back as the return value.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // playwright closes its browser on SIGTERM.
      ::kill(pid, SIGTERM);
      ::waitpid(pid, &wstatus, 0);
      // A child that handles SIGTERM may still exit with 0; this mark keeps a timed-out run from
      // counting as a success.
      wstatus = -1;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  // A child ended by a signal keeps the initial -1 as well.
  if (wstatus != -1 && WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  std::ifstream in(outFile);
  run.out.assign(std::istreambuf_iterator<char>(in), {});
  return run;
}

// The whole row must match, with the same cells in the same order.
bool hasRow(const Json& rows, const std::vector<std::string>& want) {
  return std::any_of(rows.begin(), rows.end(),
                     [&](const Json& row) { return row.get<std::vector<std::string>>() == want; });
}

bool anyStartsWith(const Json& texts, const std::string& prefix) {
  return std::any_of(texts.begin(), texts.end(),
                     [&](const Json& t) { return t.get<std::string>().starts_with(prefix); });
}

}  // namespace

TEST(PageInBrowser, ShowsDecodedTrafficAsTextAndItsFormPushesALogConfiguration) {
  SKIP_ON_WINDOWS_AGENT("the simulator's page and no agent: the Linux run covers it");
  // The path is only checked here and is not among the script's arguments; the script inherits
  // CHROMIUM itself through environ.
  const fs::path chromium = std::getenv("CHROMIUM") ? std::getenv("CHROMIUM") : "/usr/bin/chromium";
  const fs::path driver = fs::path(AGENT_SOURCE_DIR) / "tests/browser";
  auto node = onPath("node");
  if (::access(chromium.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no browser: " << chromium << " is missing (scripts/install-deps.sh installs "
                 << "Debian's chromium)";
  if (!node) GTEST_SKIP() << "no browser driver: node is not on PATH";
  if (!fs::exists(driver / "node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "no browser driver: playwright-core is not installed in " << driver
                 << " (scripts/install-deps.sh installs it)";

  cloudsim::Options options;
  options.page = true;
  cloudsim::Sim sim(options);
  ASSERT_TRUE(sim.start().has_value());
  sim.registerKey(KEY.access, KEY.secret);
  cloudsim::DemoOptions demo;
  // This differs from pushPath below, so a pattern found later shows whether the scenario or the
  // form supplied it.
  demo.logPattern = "/var/log/shop/*.log";
  cloudsim::installDemoScenario(sim, demo);
  const std::string base = sim.baseUrl() + "/V1.0/proj";

  // Recorded traffic of each kind, as the agent would send it.
  const std::string heartbeat =
      R"({"instance_id":"i-browser","status":"running","time":1700000000000,"meta_data":{)"
      R"("version":"1.1.5","os_name":"linux","os_arch":"amd64","MAVRO":{"enable":true,)"
      R"("detail":"{\"errors\":[]}"},"KYMO":{"enable":true,"detail":""}}})";
  ASSERT_EQ(
      cloudsim_test::send(cloudsim_test::signedPost(base + "/agent-status", heartbeat, KEY)).status,
      200);
  // A bare member without its enclosing braces, spliced into both metrics below.
  const std::string dims = R"("dimensions":[{"name":"instance_id","value":"i-browser"}])";
  // The second point has a hashed name. The page must show it from extra_info, "disk_usedPercent"
  // with prefix "/" becoming "disk_usedPercent /".
  const std::string metrics =
      R"([{"metric":{"namespace":"AGT.ECS",)" + dims +
      R"(,"metric_name":"cpu_usage"},"ttl":172800,"collect_time":1700000000000,"value":12.5,"unit":"%"},)"
      R"({"metric":{"namespace":"AGT.ECS",)" +
      dims +
      R"(,"metric_name":"disk_usedPercent_9f86d081","extra_info":{"origin_metric_name":)"
      R"("disk_usedPercent","metric_prefix":"/"}},"ttl":172800,"collect_time":1700000000000,)"
      R"("value":41.27,"unit":"%"}])";
  ASSERT_EQ(
      cloudsim_test::send(cloudsim_test::signedPost(base + "/metric-data", metrics, KEY)).status,
      201);
  // A line that would be markup, and run, if the page ever inserted a body as HTML.
  const std::string line =
      R"(2026-12-17 12:00:00 payment <b>failed</b> <img src=x onerror="window.__injected=true">)";
  Json upload = {{"log_events", Json::array({{{"message", line},
                                              {"time", 1700000000000},
                                              {"path", "/var/log/shop/app.log"},
                                              {"ip", "127.0.0.1"},
                                              {"host_name", "shop-1"},
                                              {"line_no", 7}}})},
                 {"log_topic_id", "demo-topic"},
                 {"log_group_id", "demo-group"}};
  ASSERT_EQ(cloudsim_test::send(
                cloudsim_test::signedPost(sim.baseUrl() + "/v1.0/proj/groups/demo-group/logs",
                                          cloudsim_test::gzip(agent::utils::json::dump(upload)),
                                          KEY, "HB", {{"Content-Encoding", "gzip"}}))
                .status,
            201);
  // The access key is the registered one, so only the secret can cause the 401. The refused post
  // must still be listed on the page.
  const cloudsim_test::Key wrong{KEY.access, "not-the-secret", ""};
  ASSERT_EQ(
      cloudsim_test::send(cloudsim_test::signedPost(base + "/metric-data", metrics, wrong)).status,
      401);

  testsupport::TempDir tmp;
  const fs::path artifacts = AGENT_ARTIFACT_DIR;
  fs::create_directories(artifacts);
  const fs::path shot = artifacts / "cloudsim-page.png";
  // A screenshot left by an earlier run would otherwise satisfy the PNG check at the end.
  fs::remove(shot);
  const std::string pushPath = "/srv/browser-pushed/*.log";
  ChildRun run = runFor({node->string(), (driver / "page_check.mjs").string(), sim.pageUrl(),
                         shot.string(), pushPath},
                        tmp.path() / "seen.json", 50s);
  ASSERT_EQ(run.status, 0) << run.out;
  auto seen = agent::utils::json::parse(run.out);
  ASSERT_TRUE(seen.has_value()) << run.out;
  const Json& s = *seen;
  EXPECT_TRUE(s["problems"].empty()) << s["problems"].dump();
  EXPECT_TRUE(s["outside"].empty())
      << "the page loaded something from elsewhere: " << s["outside"].dump();

  // The metric post as a table, the hashed name read back through its extra information.
  EXPECT_TRUE(s["metricTableVisible"].get<bool>());
  EXPECT_TRUE(hasRow(s["metricRows"], {"cpu_usage", "12.5", "%", "instance_id=i-browser"}))
      << s["metricRows"].dump();
  EXPECT_TRUE(
      hasRow(s["metricRows"], {"disk_usedPercent /", "41.27", "%", "instance_id=i-browser"}))
      << s["metricRows"].dump();
  // The gzip upload as its line, shown as the text it is.
  EXPECT_EQ(s["logLines"], Json::array({line}));
  // The line holds a b and an img element, and the img's handler would set a flag: one check looks
  // for elements, the other for code that ran.
  EXPECT_EQ(s["injectedElements"], 0);
  EXPECT_EQ(s["injectedRan"], false);
  // Verdicts and key source.
  EXPECT_TRUE(anyStartsWith(s["signatures"], "signature ok, permanent key " + KEY.access))
      << s["signatures"].dump();
  EXPECT_TRUE(anyStartsWith(s["signatures"], "signature REJECTED: ")) << s["signatures"].dump();
  // The heartbeat with the configuration its answer pushed, expanded.
  ASSERT_FALSE(s["pushed"].empty());
  EXPECT_NE(s["pushed"][0].get<std::string>().find("/var/log/shop/*.log"), std::string::npos)
      << s["pushed"].dump();
  EXPECT_EQ(s["filtered"], Json::array({"logs"})) << "the list shows one endpoint when asked";
  // Newest first.
  auto order = s["order"].get<std::vector<int>>();
  // Heartbeat, metrics, log upload and the refused metrics make four.
  EXPECT_EQ(order.size(), 4u);
  // Reading backwards must give ascending numbers, so 4, 3, 2, 1 passes.
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << s["order"].dump();

  // The page's form reached the simulator: the next heartbeat answer pushes its file pattern.
  EXPECT_EQ(s["message"], "push: done");
  EXPECT_NE(s["state"].get<std::string>().find("mavro_config"), std::string::npos) << s["state"];
  // The body is the same as in the first heartbeat, so a different pattern in the answer comes
  // from the form.
  auto next =
      cloudsim_test::send(cloudsim_test::signedPost(base + "/agent-status", heartbeat, KEY));
  auto answer = agent::utils::json::parse(next.body);
  ASSERT_TRUE(answer.has_value()) << next.body;
  // The configuration is JSON held in strings at two levels: mavro_config is a string to parse,
  // and its conf member is another.
  auto conf = agent::utils::json::parse((*answer)["mavro_config"].get<std::string>());
  ASSERT_TRUE(conf.has_value());
  auto groups = agent::utils::json::parse((*conf)["conf"].get<std::string>());
  ASSERT_TRUE(groups.has_value());
  EXPECT_EQ((*groups)["Groups"][0]["Topics"][0]["Path"], pushPath);

  std::ifstream png(shot, std::ios::binary);
  // A missing or short file leaves zero bytes here, so the comparison with the eight-byte PNG
  // signature fails.
  std::string magic(8, '\0');
  png.read(magic.data(), 8);
  EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n") << "screenshot at " << shot;
}
