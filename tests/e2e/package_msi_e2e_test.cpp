// The Windows installer under Wine, in a Wine prefix of its own: install, the korvane service
// running agent.exe against the simulator, an agent ended from outside started again, the
// service stop with its "stopped" notice, and the uninstall. Runs when AGENT_MSI names the built
// installer and AGENT_MSI_NOSTART its variant that leaves the service stopped (scripts/
// test-packages.sh builds both); skipped otherwise.
//
// The configuration is put in place before anything is installed and the installer must leave
// it alone: the variant's install and uninstall show that first, so the agent never starts with
// the sample files (whose metadata address is not loopback).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cloudsim/sim.h"
#include "support/agent_home.h"
#include "support/temp_dir.h"
#include "support/wait.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::AgentFiles;
using testsupport::readText;
using testsupport::waitUntil;

namespace {

struct Run {
  int status = -1;
  std::string output;
};

// Output goes through a file, not a pipe: Wine's background processes (its server, the service
// manager) inherit the output and would hold a pipe open until the prefix shuts down.
Run run(const std::string& command) {
  static testsupport::TempDir outDir("msi-run");
  auto out = outDir.path() / "out.txt";
  Run r;
  int st = std::system((command + " >" + out.string() + " 2>&1").c_str());
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.output = readText(out);
  return r;
}

std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// "Z:\\path\\to\\file" for a Linux path, as Wine's programs take it.
std::string winPath(const fs::path& p) {
  std::string s = "Z:" + fs::absolute(p).string();
  for (auto& c : s) c = c == '/' ? '\\' : c;
  return s;
}

// One Wine prefix with its server kept running for the whole test, ended with it.
class WinePrefix {
 public:
  WinePrefix() : dir_("msi-wine") {
    env_ = "env WINEPREFIX=" + quote(dir_.str()) + " WINEDEBUG=-all WINEARCH=win64 ";
  }
  ~WinePrefix() { run(env_ + "wineserver -k"); }
  // Creates the prefix with a server of its own and lets that server end, then keeps a new one
  // for the test. A server started before the prefix existed ran two service managers in it
  // (seen: `sc query` then found the service only every other time).
  bool boot() {
    if (run(wine("wineboot --init")).status != 0) return false;
    // Wine gives a service 10 s to connect to its manager, too little on a loaded machine (the
    // installer then rolls back); Windows reads the same value (30 s by default). The manager
    // reads it when it starts.
    if (run(wine("reg add 'HKLM\\System\\CurrentControlSet\\Control' /v ServicesPipeTimeout "
                 "/t REG_DWORD /d 120000 /f"))
            .status != 0) {
      return false;
    }
    run(env_ + "wineserver -w");
    if (run(env_ + "wineserver -p </dev/null").status != 0) return false;  // detaches itself
    return run(wine("wineboot")).status == 0;
  }
  // Input from an empty pipe: with it redirected from /dev/null or a file, Wine's `sc` prints
  // nothing and fails.
  std::string wine(const std::string& args) const {
    return "true | " + env_ + "/usr/lib/wine/wine64 " + args;
  }
  fs::path programFolder() const { return dir_.path() / "drive_c" / "Program Files" / "Agent"; }
  // The service's state as `sc query` names it ("RUNNING", "STOPPED"), "" when it does not exist.
  std::string serviceState() const {
    auto r = run(wine("sc query korvane"));
    std::smatch m;
    static const std::regex state(R"(STATE\s*:\s*\d+\s+(\w+))");
    return std::regex_search(r.output, m, state) ? m[1].str() : "";
  }

 private:
  testsupport::TempDir dir_;
  std::string env_;
};

cloudsim::Predicate withStatus(std::string status) {
  return [status](const cloudsim::Recorded& r) {
    return r.route == cloudsim::Route::AgentStatus &&
           r.body.find("\"status\":\"" + status + "\"") != std::string::npos;
  };
}

struct LogLine {
  std::chrono::sys_time<std::chrono::milliseconds> at;
  std::string text;
};

// The supervisor's lines, with their stamps.
std::vector<LogLine> korvaneLog(const fs::path& folder) {
  std::vector<LogLine> lines;
  std::istringstream in(readText(folder / "logs" / "korvane.log"));
  static const std::regex stamp(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z (.*)$)");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_match(l, m, stamp)) continue;
    using namespace std::chrono;
    auto day = sys_days{year{std::stoi(m[1])} / std::stoi(m[2]) / std::stoi(m[3])};
    lines.push_back({day + hours{std::stoi(m[4])} + minutes{std::stoi(m[5])} +
                         seconds{std::stoi(m[6])} + milliseconds{std::stoi(m[7])},
                     m[8]});
  }
  return lines;
}

std::optional<std::string> lastStartedPid(const fs::path& folder) {
  static const std::regex started(R"(^agent started \(pid (\d+)\)$)");
  std::optional<std::string> pid;
  for (const auto& l : korvaneLog(folder)) {
    std::smatch m;
    if (std::regex_match(l.text, m, started)) pid = m[1];
  }
  return pid;
}

const std::array<const char*, 5> CONF_FILES = {"conf.json", "conf_kymo.json", "conf_mavro.json",
                                               "conf_assistant.json", "logs_config.xml"};

TEST(WindowsPackageE2E, InstallSuperviseRestartStopAndUninstallUnderWine) {
  const char* msi = std::getenv("AGENT_MSI");
  const char* probe = std::getenv("AGENT_MSI_NOSTART");
  if (!msi || !probe) GTEST_SKIP() << "no installer named by AGENT_MSI and AGENT_MSI_NOSTART";
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start());
  WinePrefix wine;
  ASSERT_TRUE(wine.boot());

  // The operator's configuration, there before the installer: loopback only.
  auto folder = wine.programFolder();
  auto files = AgentFiles::defaults(sim.baseUrl());
  fs::create_directories(folder);
  testsupport::writeText(folder / "conf.json", files.conf.dump());
  testsupport::writeText(folder / "conf_kymo.json", files.kymo.dump());
  testsupport::writeText(folder / "conf_mavro.json", files.mavro.dump());
  testsupport::writeText(folder / "conf_assistant.json", files.assistant.dump());
  testsupport::writeText(folder / "logs_config.xml", testsupport::logsConfigXml("info"));
  std::map<std::string, std::string> conf;
  for (auto f : CONF_FILES) conf[f] = readText(folder / f);
  auto confKept = [&] {
    for (auto f : CONF_FILES) {
      if (readText(folder / f) != conf[f]) return ::testing::AssertionFailure() << f << " changed";
    }
    return ::testing::AssertionSuccess();
  };

  {
    SCOPED_TRACE("the variant that does not start the service");
    auto in = run(wine.wine("msiexec /i " + quote(winPath(probe)) + " /qn"));
    ASSERT_EQ(in.status, 0) << in.output;
    ASSERT_TRUE(confKept()) << "an install must keep existing configuration files";
    EXPECT_TRUE(fs::exists(folder / "agent.exe"));
    EXPECT_TRUE(fs::exists(folder / "korvane.exe"));
    EXPECT_EQ(wine.serviceState(), "STOPPED");
    auto out = run(wine.wine("msiexec /x " + quote(winPath(probe)) + " /qn"));
    ASSERT_EQ(out.status, 0) << out.output;
    ASSERT_TRUE(confKept()) << "an uninstall must keep the configuration files";
    EXPECT_FALSE(fs::exists(folder / "agent.exe"));
    EXPECT_EQ(wine.serviceState(), "");
  }

  auto installStart = std::chrono::steady_clock::now();
  auto in = run(wine.wine("msiexec /i " + quote(winPath(msi)) + " /qn"));
  ASSERT_EQ(in.status, 0) << in.output;
  ASSERT_TRUE(confKept());
  EXPECT_TRUE(fs::exists(folder / "agent.exe"));
  EXPECT_TRUE(fs::exists(folder / "korvane.exe"));
  EXPECT_EQ(wine.serviceState(), "RUNNING");

  // The agent's first heartbeat comes a minute after its start.
  auto beat = sim.waitFor(withStatus("running"), 180s);
  ASSERT_TRUE(beat) << readText(folder / "logs" / "korvane.log");
  auto firstBeat = std::chrono::steady_clock::now();
  EXPECT_TRUE(beat->verification.accepted()) << beat->verification.reason;
  EXPECT_NE(beat->body.find("\"os_name\":\"windows\""), std::string::npos) << beat->body;
  std::printf("msiexec /i to the first heartbeat: %.1f s\n",
              std::chrono::duration<double>(firstBeat - installStart).count());

  // Ended from outside: the supervisor starts a new agent 10 s later.
  auto pid = lastStartedPid(folder);
  ASSERT_TRUE(pid) << readText(folder / "logs" / "korvane.log");
  auto kill = run(wine.wine("taskkill /f /pid " + *pid));
  ASSERT_EQ(kill.status, 0) << kill.output;
  ASSERT_TRUE(waitUntil([&] { return lastStartedPid(folder) != pid; }, 60s))
      << readText(folder / "logs" / "korvane.log");
  auto lines = korvaneLog(folder);
  ASSERT_GE(lines.size(), 3u);
  const auto& exited = lines[lines.size() - 2];
  const auto& restarted = lines.back();
  EXPECT_NE(exited.text.find("agent (pid " + *pid + ") exited with status"), std::string::npos)
      << exited.text;
  auto gap = std::chrono::duration<double>(restarted.at - exited.at).count();
  std::printf("agent exit to its restart (korvane.log): %.1f s\n", gap);
  EXPECT_GE(gap, 10.0);
  EXPECT_LE(gap, 15.0);

  // The stop ends the agent's job, then `agent.exe stop` sends the notice.
  auto stoppedBefore = sim.requests(withStatus("stopped")).size();
  auto stop = run(wine.wine("sc stop korvane"));
  ASSERT_EQ(stop.status, 0) << stop.output;
  ASSERT_TRUE(waitUntil([&] { return wine.serviceState() == "STOPPED"; }, 120s))
      << readText(folder / "logs" / "korvane.log");
  auto notice = sim.waitFor(withStatus("stopped"), 30s);
  ASSERT_TRUE(notice);
  EXPECT_EQ(stoppedBefore, 0u);
  EXPECT_TRUE(notice->verification.accepted()) << notice->verification.reason;
  auto last = korvaneLog(folder).back().text;
  EXPECT_NE(last.find("service stopping: agent (pid " + *lastStartedPid(folder) + ") ended"),
            std::string::npos)
      << last;
  EXPECT_NE(last.find("agent stop exited with status 0"), std::string::npos) << last;

  auto out = run(wine.wine("msiexec /x " + quote(winPath(msi)) + " /qn"));
  ASSERT_EQ(out.status, 0) << out.output;
  EXPECT_EQ(wine.serviceState(), "");
  EXPECT_FALSE(fs::exists(folder / "agent.exe"));
  EXPECT_FALSE(fs::exists(folder / "korvane.exe"));
  EXPECT_TRUE(confKept());
}

}  // namespace
