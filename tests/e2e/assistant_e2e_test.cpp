// The real agent running remote tasks for the simulator, its minute rhythm compressed by
// AGENT_TIME_SCALE (server-sent timeouts and schedules keep their real length): the heartbeat's
// switch, what the pulls hand out, and what the replies report.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cloudsim/documents.h"
#include "cloudsim/scenario.h"
#include "cloudsim/sim.h"
#include "core/utils/text/json.h"
#include "support/agent_home.h"
#include "support/agent_kind.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
using agent::utils::json::Json;
using agent::utils::json::OrderedJson;
using cloudsim::Match;
using cloudsim::Recorded;
using cloudsim::Reply;
using cloudsim::Route;
using testsupport::AgentFiles;
using testsupport::AgentHome;

namespace {

// The assistant heartbeat every second, pulls every 167 ms, replies every 83 ms.
constexpr const char* TIME_SCALE = "60";

struct TaskSpec {
  std::string id;
  std::string command = "RUN_SHELL";
  std::string shell;
  std::string workPath;
  std::optional<int> timeout = 60;
  std::string cron;
  std::string cancelTarget;
};

TaskSpec shellTask(std::string id, std::string shell, std::string workPath,
                   std::optional<int> timeout = 60, std::string cron = "") {
  TaskSpec t;
  t.id = std::move(id);
  t.shell = std::move(shell);
  t.workPath = std::move(workPath);
  t.timeout = timeout;
  t.cron = std::move(cron);
  return t;
}

TaskSpec cancelTask(std::string id, std::string target) {
  TaskSpec t;
  t.id = std::move(id);
  t.command = "CANCEL";
  t.timeout = 10;
  t.cancelTarget = std::move(target);
  return t;
}

OrderedJson taskJson(const TaskSpec& t) {
  OrderedJson meta = {{"work_path", t.workPath}, {"command", t.shell}};
  if (!t.cancelTarget.empty()) meta["invocation_id"] = t.cancelTarget;
  OrderedJson j = {{"task_id", "task-" + t.id}, {"invocation_id", t.id}, {"name", t.id},
                   {"command", t.command},      {"cmd_meta", meta},      {"cron", t.cron}};
  if (t.timeout) j["timeout"] = *t.timeout;
  return j;
}

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', 'T', ...), and the parent's id; 0 when
// the process is gone.
std::pair<char, int> stateAndParent(const std::filesystem::path& statFile) {
  std::ifstream f(statFile);
  std::string line;
  if (!std::getline(f, line)) return {0, 0};
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 4 >= line.size()) return {0, 0};
  std::istringstream rest(line.substr(close + 2));
  char state = 0;
  int ppid = 0;
  rest >> state >> ppid;
  return {state, ppid};
}

std::size_t zombieChildren(int parent) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto [state, ppid] = stateAndParent(e.path() / "stat");
    if (ppid == parent && state == 'Z') ++n;
  }
  return n;
}

// The process's open descriptors, leaving out those on /proc: the metrics collection opens one
// per process of the host for the moment of a scan, a count set by the host, not by tasks.
std::size_t openDescriptors(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code linkError;
    if (std::filesystem::read_symlink(it->path(), linkError).string().starts_with("/proc/")) {
      continue;
    }
    ++n;
  }
  return n;
}

// CPU seconds (user and system) the process has used, from /proc/<pid>/stat; negative when gone.
double cpuSeconds(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  auto close = line.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

bool alive(int pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::vector<int> readPids(const std::filesystem::path& p) {
  std::vector<int> pids;
  std::ifstream f(p);
  for (int pid; f >> pid;) pids.push_back(pid);
  return pids;
}

// Shell tasks run their command through bash, which a Windows server lacks.
const char* const NO_BASH =
    "a shell task runs bash, which Windows lacks: its task stays CREATED "
    "(AssistantE2E.WithoutBashAShellTaskStaysCreated)";

class AssistantE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start().has_value());
    sim_.setDefaultReply(Route::AssistantHeartbeat,
                         Reply::json(200, cloudsim::assistantHeartbeatJson(true)));
    cloudsim::acknowledgeTaskReplies(sim_);
  }

  void startAgent() {
    home_ = std::make_unique<AgentHome>(AgentFiles::defaults(sim_.baseUrl()));
    ASSERT_TRUE(home_->start({}, {{"AGENT_TIME_SCALE", TIME_SCALE}}));
    ASSERT_TRUE(home_->waitForOutput("Agent starts successfully.", 30s))
        << home_->output() << home_->output(testsupport::Stream::Stderr);
  }

  // Starts the agent and waits until it pulls, so offered tasks are taken at once.
  void startPulling() {
    startAgent();
    ASSERT_TRUE(sim_.waitFor(cloudsim::onRoute(Route::TaskPull), 30s)) << log();
  }

  // The next pull hands out `tasks`.
  void offer(const std::vector<TaskSpec>& tasks) {
    OrderedJson list = OrderedJson::array();
    for (const auto& t : tasks) list.push_back(taskJson(t));
    sim_.enqueue(Match::of(Route::TaskPull),
                 Reply::json(200, agent::utils::json::dump(OrderedJson{{"tasks", list}})));
  }

  // The first reply reporting `id` in `status`; the reported task object.
  std::optional<Json> waitForStatus(const std::string& id, const std::string& status,
                                    std::chrono::milliseconds timeout = 30s) {
    std::optional<Json> found;
    sim_.waitFor(
        [&](const Recorded& r) {
          if (r.route != Route::TaskReply) return false;
          auto doc = agent::utils::json::parse(r.body);
          if (!doc) return false;
          for (const auto& t : (*doc)["tasks"]) {
            if (t["invocation_id"] == id && t["status"] == status) {
              found = t;
              return true;
            }
          }
          return false;
        },
        timeout);
    return found;
  }

  bool waitForRemoval(const std::string& id) {
    return testsupport::waitUntil(
        [&] {
          return log().find("Task invocation(ID:" + id + ") delete successfully.") !=
                 std::string::npos;
        },
        30s);
  }

  std::string log() const { return home_ ? home_->readFile("logs/assistant.log") : ""; }

  cloudsim::Sim sim_;
  std::unique_ptr<AgentHome> home_;
  testsupport::TempDir dir_;
};

TEST_F(AssistantE2E, HeartbeatCarriesEnvInfoUntilItsFirstSuccessAndPullsWaitForTheSwitch) {
  sim_.setDefaultReply(Route::AssistantHeartbeat,
                       Reply::json(200, cloudsim::assistantHeartbeatJson(false)));
  sim_.enqueue(Match::of(Route::AssistantHeartbeat), Reply::json(500, "busy"));
  startAgent();
  auto beats = sim_.waitForCount(cloudsim::onRoute(Route::AssistantHeartbeat), 3, 30s);
  ASSERT_GE(beats.size(), 3u) << log();
  for (std::size_t i = 0; i < 3; ++i) {
    auto body = agent::utils::json::parse(beats[i].body);
    ASSERT_TRUE(body) << beats[i].body;
    EXPECT_EQ(beats[i].path, "/V1.0/" + cloudsim::MetadataDoc{}.projectId + "/heartbeat");
    EXPECT_EQ((*body)["instance_id"], cloudsim::MetadataDoc{}.instanceId);
    EXPECT_EQ((*body)["version"], "0.0.1");
    EXPECT_EQ((*body)["pid"], home_->agentPid());
    EXPECT_EQ((*body)["status"], "RUNNING");
    // The failed first beat and the first success carry the environment; later ones do not.
    EXPECT_EQ(body->contains("env_info"), i < 2) << beats[i].body;
    if (i == 0) {
      EXPECT_EQ((*body)["env_info"]["arch"], "amd64");
      EXPECT_EQ((*body)["env_info"]["os"],
                testsupport::windowsAgentUnderTest() ? "windows" : "linux");
      EXPECT_FALSE((*body)["env_info"]["ip"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(sim_.requests(cloudsim::onRoute(Route::TaskPull)).empty())
      << "pulled while the switch was off";

  sim_.setDefaultReply(Route::AssistantHeartbeat,
                       Reply::json(200, cloudsim::assistantHeartbeatJson(true)));
  auto pull = sim_.waitFor(cloudsim::onRoute(Route::TaskPull), 30s);
  ASSERT_TRUE(pull) << log();
  cloudsim::MetadataDoc meta;
  EXPECT_EQ(pull->path, "/V1.0/" + meta.projectId + "/task/pull/" + meta.instanceId);
  // The app-task value comes with each metadata refresh and is gone after the reloads between
  // refreshes, and a pull without it carries no body.
  if (!pull->body.empty()) {
    EXPECT_EQ(pull->body, R"({"invoke_scope":"APPTASK","resources":")" + meta.appTask + "\"}");
  }
  EXPECT_TRUE(pull->verification.accepted()) << pull->verification.reason;
}

TEST_F(AssistantE2E, ShellTasksEndAsTheirExitCodesAndTimeoutsSay) {
  SKIP_ON_WINDOWS_AGENT(NO_BASH);
  startPulling();
  const auto pidFile = dir_.path() / "timed.pid";
  offer({
      shellTask("ok", "printf 'a<b'; printf oops >&2", dir_.str()),
      shellTask("three", "exit 3", dir_.str()),
      shellTask("nodir", "true", (dir_.path() / "missing").string()),
      shellTask("untimed", "sleep 30", dir_.str(), std::nullopt),
      shellTask("timed", "echo $$ > " + pidFile.string() + "; exec sleep 30", dir_.str(), 2),
  });

  auto ok = waitForStatus("ok", "SUCCEEDED");
  ASSERT_TRUE(ok) << log();
  EXPECT_EQ((*ok)["task_id"], "task-ok");
  EXPECT_EQ((*ok)["err_no"], "");
  EXPECT_EQ((*ok)["output"], R"({"exit_code":0,"std_out":"a\u003cb","std_err":"oops"})");
  EXPECT_TRUE(waitForRemoval("ok")) << log();

  auto three = waitForStatus("three", "FAILED");
  ASSERT_TRUE(three) << log();
  EXPECT_EQ((*three)["output"], R"({"exit_code":3,"std_out":"","std_err":""})");

  auto nodir = waitForStatus("nodir", "FAILED");
  ASSERT_TRUE(nodir) << log();
  EXPECT_EQ((*nodir)["output"],
            R"({"exit_code":-1,"std_out":"","std_err":"Working directory does not exist."})");

  EXPECT_TRUE(waitForStatus("untimed", "TIMEOUT")) << log();

  ASSERT_TRUE(waitForStatus("timed", "RUNNING")) << log();
  ASSERT_TRUE(waitForStatus("timed", "TIMEOUT")) << log();
  auto pids = readPids(pidFile);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !alive(pids[0]); }, 10s))
      << "the timed-out command still runs";
  for (const char* id : {"three", "nodir", "untimed", "timed"}) {
    EXPECT_TRUE(waitForRemoval(id)) << id;
  }
}

TEST_F(AssistantE2E, ACancelStopsARunningTaskAndSucceedsItself) {
  SKIP_ON_WINDOWS_AGENT(NO_BASH);
  startPulling();
  const auto pidFile = dir_.path() / "long.pid";
  offer({shellTask("long", "echo $$ > " + pidFile.string() + "; sleep 30 & sleep 30; wait",
                   dir_.str(), 100)});
  ASSERT_TRUE(waitForStatus("long", "RUNNING")) << log();
  offer({cancelTask("stop", "long")});
  ASSERT_TRUE(waitForStatus("long", "CANCELED")) << log();
  auto stop = waitForStatus("stop", "SUCCEEDED");
  ASSERT_TRUE(stop) << log();
  EXPECT_EQ((*stop)["output"], "");
  auto pids = readPids(pidFile);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(testsupport::waitUntil([&] { return !alive(pids[0]); }, 10s));
  // The command's own background child went with it.
  EXPECT_TRUE(testsupport::waitUntil([&] { return ::kill(-pids[0], 0) != 0; }, 10s))
      << "a process of the cancelled command's group survived";
  EXPECT_TRUE(waitForRemoval("long"));
  EXPECT_TRUE(waitForRemoval("stop"));
}

TEST_F(AssistantE2E, AScheduledTaskRunsEverySecondKeepsTenExecutionsAndEndsWithACancel) {
  SKIP_ON_WINDOWS_AGENT(NO_BASH);
  startPulling();
  const auto pidFile = dir_.path() / "every.pids";
  offer({shellTask("every", "echo $$ >> " + pidFile.string() + "; exec sleep 100", dir_.str(), 1000,
                   "@every 1s")});
  ASSERT_TRUE(waitForStatus("every", "RUNNING")) << log();
  ASSERT_TRUE(testsupport::waitUntil([&] { return readPids(pidFile).size() >= 13; }, 30s)) << log();
  // Each firing beyond the tenth stops the oldest execution's command.
  auto pids = readPids(pidFile);
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        pids = readPids(pidFile);
        std::size_t running = 0;
        for (int pid : pids) running += alive(pid) ? 1 : 0;
        return running <= 10 && !alive(pids[0]) && !alive(pids[1]);
      },
      10s));
  // A scheduled task stays registered while it runs, whatever the server acknowledges.
  EXPECT_EQ(log().find("Task invocation(ID:every) delete successfully."), std::string::npos);

  offer({cancelTask("stop-every", "every")});
  ASSERT_TRUE(waitForStatus("every", "CANCELED")) << log();
  EXPECT_TRUE(waitForRemoval("every")) << log();
  const std::size_t fired = readPids(pidFile).size();
  EXPECT_TRUE(testsupport::waitUntil(
      [&] {
        for (int pid : readPids(pidFile)) {
          if (alive(pid)) return false;
        }
        return true;
      },
      10s))
      << "a cancelled execution's command still runs";
  // No firing after the cancel (one already under way is allowed): a dozen more pulls span two
  // seconds of the schedule.
  const auto pullsSoFar = sim_.requests(cloudsim::onRoute(Route::TaskPull)).size();
  sim_.waitForCount(cloudsim::onRoute(Route::TaskPull), pullsSoFar + 12, 30s);
  EXPECT_LE(readPids(pidFile).size(), fired + 1);
}

// A task every second for 20 seconds: each finished command is reaped at once, so the agent
// holds neither zombies nor their descriptors while the executions stay listed.
TEST_F(AssistantE2E, ATaskEverySecondLeavesNoZombiesAndNoDescriptorsBehind) {
  SKIP_ON_WINDOWS_AGENT(NO_BASH);
  startPulling();
  const auto pidFile = dir_.path() / "often.pids";
  offer({shellTask("often", "echo $$ >> " + pidFile.string(), dir_.str(), 60, "@every 1s")});
  ASSERT_TRUE(waitForStatus("often", "RUNNING")) << log();
  const int agent = home_->pid();
  std::size_t mostZombies = 0;
  std::size_t mostDescriptors = 0;
  auto nextLook = std::chrono::steady_clock::now();
  const bool ranTwenty = testsupport::waitUntil(
      [&] {
        // A look at /proc ten times a second is enough to see what builds up over seconds.
        if (std::chrono::steady_clock::now() < nextLook) return false;
        nextLook = std::chrono::steady_clock::now() + 100ms;
        mostZombies = std::max(mostZombies, zombieChildren(agent));
        mostDescriptors = std::max(mostDescriptors, openDescriptors(agent));
        return readPids(pidFile).size() >= 20;
      },
      60s);
  ASSERT_TRUE(ranTwenty) << readPids(pidFile).size() << " runs\n" << log();
  EXPECT_LE(mostZombies, 2u);
  EXPECT_LE(mostDescriptors, 64u);
  EXPECT_GT(mostDescriptors, 0u) << "the agent's descriptors could not be read";
}

// A task that writes without pause (`yes`) is read at a bounded pace once its output passes the
// cap: the agent stays nearly idle while the command runs, and the command is timed out as usual.
TEST_F(AssistantE2E, ACommandWritingWithoutPauseDoesNotKeepTheAgentBusy) {
  SKIP_ON_WINDOWS_AGENT(NO_BASH);
  startPulling();
  offer({shellTask("yes", "yes", dir_.str(), 12)});
  ASSERT_TRUE(waitForStatus("yes", "RUNNING")) << log();
  const int agent = home_->pid();
  const double before = cpuSeconds(agent);
  const auto from = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitForStatus("yes", "TIMEOUT", 60s)) << log();
  const double used = cpuSeconds(agent) - before;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  std::printf("agent CPU while `yes` ran as a task: %.2f s over %.1f s (%.1f %% of one core)\n",
              used, wall, 100 * used / wall);
  EXPECT_LT(used / wall, 0.25) << used << " CPU seconds in " << wall << " s";
}

// Windows has no "/bin/bash": the command cannot start and the task must stay "CREATED" until a
// cancel ends it. The working folder is on C: (inside the prefix), as on a server: Wine's Z: is
// the host's root, where such a path can reach the host's own programs.
TEST_F(AssistantE2E, WithoutBashAShellTaskStaysCreated) {
  SKIP_ON_LINUX_AGENT("a Linux host has bash");
  const char* prefix = std::getenv("WINEPREFIX");
  ASSERT_TRUE(prefix && *prefix) << "agent.exe runs in the Wine prefix WINEPREFIX names";
  std::string dir = (std::filesystem::path(prefix) / "drive_c" / "agent-e2e-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(dir.data())) << dir;
  struct Remove {
    std::filesystem::path p;
    ~Remove() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } remove{dir};
  const std::string workPath = "C:\\" + remove.p.filename().string();  // as Windows names it
  startPulling();
  offer({shellTask("nobash", "echo hi", workPath)});
  ASSERT_TRUE(waitForStatus("nobash", "CREATED")) << log();
  // Replies go out every scaled tick: a few more of them, and none moved the task on.
  const auto mark = sim_.requests().size();
  ASSERT_GE(sim_.waitForCount(
                    [&](const Recorded& r) { return r.route == Route::TaskReply && r.seq > mark; },
                    5, 30s)
                .size(),
            5u);
  for (const char* moved : {"RUNNING", "SUCCEEDED", "FAILED"})
    EXPECT_FALSE(waitForStatus("nobash", moved, 0ms)) << moved << "\n" << log();

  offer({cancelTask("stop", "nobash")});
  EXPECT_TRUE(waitForStatus("nobash", "CANCELED")) << log();
}

}  // namespace
