// The Debian package unpacked into a temporary root: its layout, its configuration files marked
// as such, and the agent started from /opt/agent in that root (as its unit starts it, in its own
// folder) against the simulator, then the "stopped" notice of `agent stop` from there. Runs when
// AGENT_DEB names the built package (scripts/test-packages.sh); skipped otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "cloudsim/sim.h"
#include "support/agent_home.h"
#include "support/agent_kind.h"
#include "support/temp_dir.h"
#include "support/wait.h"

// POSIX leaves it to the program to declare this variable itself.
extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::readText;

namespace {

// Starts `argv` in `cwd` with AGENT_TIME_SCALE set; its process id, or -1.
pid_t spawnIn(const fs::path& cwd, std::vector<std::string> argv, const std::string& scale) {
  // An inherited AGENT_TIME_SCALE is dropped before the new one is added, so the child sees
  // exactly one value.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::string(*e).rfind("AGENT_TIME_SCALE=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("AGENT_TIME_SCALE=" + scale);
  // These arrays point into the strings of argv and env, so neither vector may change from here
  // until posix_spawn has returned. Both arrays must end in a null pointer.
  std::vector<char*> a, v;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) v.push_back(s.data());
  v.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder changes in the child only; the test keeps its own. Since posix_spawn does not
  // search PATH, argv[0] has to be a path, and the caller passes an absolute one that the change
  // of folder cannot affect.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The error comes back as the return value, and pid may then hold anything, so it is set to -1
  // again.
  if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), v.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Gives nothing on timeout, leaving the process running, and -1 if a signal ended it. Success
// reaps the child, so a PID can be waited for only once.
std::optional<int> waitExit(pid_t pid, std::chrono::milliseconds timeout) {
  int st = 0;
  bool done = testsupport::waitUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; }, timeout);
  if (!done) return std::nullopt;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Compares raw text, so it depends on the body having no space after the colon. The closing quote
// keeps a longer status with the same beginning from matching.
cloudsim::Predicate withStatus(std::string status) {
  return [status](const cloudsim::Recorded& r) {
    return r.route == cloudsim::Route::AgentStatus &&
           r.body.find("\"status\":\"" + status + "\"") != std::string::npos;
  };
}

TEST(LinuxPackageE2E, UnpackedPackageHoldsItsFilesAndItsAgentRunsFromThere) {
  SKIP_ON_WINDOWS_AGENT("the Debian package holds the Linux agent");
  const char* deb = std::getenv("AGENT_DEB");
  if (!deb) GTEST_SKIP() << "no package named by AGENT_DEB";
  testsupport::TempDir root("deb-root");
  // Option -x only unpacks the files and -e below only the control data: nothing is installed and
  // no maintainer script runs.
  ASSERT_EQ(std::system(("dpkg-deb -x '" + std::string(deb) + "' '" + root.str() + "'").c_str()),
            0);
  ASSERT_EQ(
      std::system(("dpkg-deb -e '" + std::string(deb) + "' '" + root.str() + "/DEBIAN'").c_str()),
      0);

  auto home = root.path() / "opt" / "agent";
  struct stat st {};
  ASSERT_EQ(::stat((home / "agent").c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so a mode of 04755 would fail too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(readText(root.path() / "lib/systemd/system/agent.service"),
            readText(fs::path(AGENT_SOURCE_DIR) / "packaging/agent.service"));
  std::string conffiles = readText(root.path() / "DEBIAN/conffiles");
  for (auto f : {"conf.json", "conf_kymo.json", "conf_mavro.json", "conf_assistant.json",
                 "logs_config.xml"}) {
    EXPECT_TRUE(fs::exists(home / f)) << f;
    // Each path stands on its own line in conffiles; the newline in the search makes sure that the
    // whole name matched.
    EXPECT_NE(conffiles.find(std::string("/opt/agent/") + f + "\n"), std::string::npos) << f;
  }
  auto control = readText(root.path() / "DEBIAN/control");
  EXPECT_NE(control.find("Version: 1.1.5\n"), std::string::npos) << control;
  EXPECT_NE(control.find("libc6"), std::string::npos) << control;
  // The maintainer scripts act only where systemd runs.
  for (auto s : {"postinst", "prerm", "postrm"}) {
    auto text = readText(root.path() / "DEBIAN" / s);
    EXPECT_NE(text.find("[ -d /run/systemd/system ]"), std::string::npos) << s;
  }

  // The samples point at real endpoints: the test's own loopback files replace them.
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start());
  auto files = testsupport::AgentFiles::defaults(sim.baseUrl());
  // Overwriting has to wait until the packaged files have been checked above, and must be done
  // before the agent starts and reads them.
  testsupport::writeText(home / "conf.json", files.conf.dump());
  testsupport::writeText(home / "conf_kymo.json", files.kymo.dump());
  testsupport::writeText(home / "conf_mavro.json", files.mavro.dump());
  testsupport::writeText(home / "conf_assistant.json", files.assistant.dump());
  testsupport::writeText(home / "logs_config.xml", testsupport::logsConfigXml("info"));

  // At a scale of 30, a 60 s period takes 2 s.
  pid_t agent = spawnIn(home, {(home / "agent").string()}, "30");
  ASSERT_GT(agent, 0);
  auto beat = sim.waitFor(withStatus("running"), 60s);
  ::kill(agent, SIGKILL);
  // The agent is killed and reaped before the heartbeat is asserted, so a failed check leaves no
  // process behind. SIGKILL gives it no chance to send a notice, so the "stopped" one below comes
  // from the stop command.
  waitExit(agent, 10s);
  ASSERT_TRUE(beat) << readText(home / "logs/kymo.log");
  EXPECT_TRUE(beat->verification.accepted()) << beat->verification.reason;
  EXPECT_NE(beat->body.find("\"os_name\":\"linux\""), std::string::npos) << beat->body;
  EXPECT_TRUE(fs::exists(home / "kymoAgent.pid")) << "state files beside the executable";

  pid_t stop = spawnIn(home, {(home / "agent").string(), "stop"}, "30");
  ASSERT_GT(stop, 0);
  // A timeout yields an empty optional, which does not equal 0 and so fails here as well.
  EXPECT_EQ(waitExit(stop, 60s), 0);
  auto notice = sim.waitFor(withStatus("stopped"), 10s);
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->verification.accepted()) << notice->verification.reason;
}

}  // namespace
