#pragma once
// Running the real agent in a test: a temporary home holding a copy of the executable and its
// configuration files, a separate working directory, and the process with its output captured.
//
//   AgentHome home(AgentFiles::defaults(sim.baseUrl()));
//   home.start({}, {{"AGENT_TIME_SCALE", "60"}});
//   ASSERT_TRUE(home.waitForOutput("Agent starts successfully.", 10s));
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/utils/text/json.h"

namespace testsupport {

using agent::utils::json::OrderedJson;

// The files written into the agent's home. A null document (or an empty logs text) is not
// written, so a test can start the agent without that file.
struct AgentFiles {
  OrderedJson conf;        // conf.json, with "MetadataEndpoint"
  OrderedJson kymo;        // conf_kymo.json
  OrderedJson mavro;       // conf_mavro.json
  OrderedJson assistant;   // conf_assistant.json
  std::string logsConfig;  // logs_config.xml

  // Every endpoint and the metadata service at `simBaseUrl`; no keys in conf.json (so the agent
  // uses temporary keys), fuse thresholds out of reach, no log groups, debug logging into logs/
  // beside the executable.
  static AgentFiles defaults(const std::string& simBaseUrl);
};

// logs_config.xml with the four loggers writing logs/{common,kymo,mavro,assistant}.log at `level`,
// flushed at every line so tests can read them while the agent runs.
std::string logsConfigXml(std::string_view level = "debug");

struct ExitStatus {
  int code = -1;   // exit status when the process exited (0..255; the agent's -1 reads 255)
  int signal = 0;  // the signal that ended it, else 0
  bool exited() const { return signal == 0; }
};

enum class Stream { Stdout, Stderr };

// The agent every AgentHome runs unless a test names another: AGENT_UNDER_TEST when set (a
// Windows agent.exe then runs under Wine, so one test program drives either build), else this
// build's own agent.
std::filesystem::path agentUnderTest();
// True when agentUnderTest() is a Windows program, for tests that expect the Windows form.
bool windowsAgentUnderTest();

// `p` (a path on this machine) as the agent under test names it: itself for the Linux agent; for
// agent.exe under Wine, the same file through the Z: drive ("Z:\\tmp\\x.log").
std::string agentPath(const std::filesystem::path& p);

// The Windows build's agent.exe when the run names one (AGENT_WINDOWS_BINARY, or AGENT_UNDER_TEST
// naming an .exe), to be run under Wine.
std::optional<std::filesystem::path> windowsAgentBinary();

class AgentHome {
 public:
  // `binary` is copied into the home as "agent", or as "agent.exe" when it is a Windows program,
  // which then runs under Wine (the WINEPREFIX of the environment).
  explicit AgentHome(AgentFiles files, std::filesystem::path binary = agentUnderTest());
  // A second runner of the executable in `other`'s home (a second instance of the same agent),
  // with a working directory and output of its own. `other` must outlive it.
  struct SameHome {};
  AgentHome(const AgentHome& other, SameHome);
  ~AgentHome();  // kills the process group and removes the directories (unless keep())
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& dir() const { return home_; }      // executable and configs
  const std::filesystem::path& workDir() const { return work_; }  // the process's cwd
  std::filesystem::path executable() const { return home_ / (windows_ ? "agent.exe" : "agent"); }
  void writeFile(const std::string& name, std::string_view content) const;  // into dir()
  std::string readFile(const std::filesystem::path& relativeToHome) const;  // "" if missing

  // Starts the copied executable with `args`, the test's environment plus `env`, in workDir().
  // False (with the reason on stderr) when it cannot be started or already runs. Once the
  // previous run has been seen to end (waitExit), it may be started again: the output of that
  // run is dropped.
  bool start(const std::vector<std::string>& args = {},
             const std::vector<std::pair<std::string, std::string>>& env = {});
  int pid() const { return pid_; }
  // The agent's id as its own system knows it: pid() for the Linux agent; for agent.exe (Wine's
  // ids are its own) the id it wrote into its lock file "kymoAgent.pid" at start-up, -1 before.
  int agentPid() const;

  // True once `text` has appeared on the stream; false at the deadline or when the stream ended
  // without it.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds timeout,
                     Stream s = Stream::Stdout);
  std::string output(Stream s = Stream::Stdout) const;
  // The files the streams are copied to as they arrive (beside dir() and workDir()).
  std::filesystem::path outputFile(Stream s = Stream::Stdout) const;

  std::optional<ExitStatus> waitExit(std::chrono::milliseconds timeout);
  bool signal(int sig) const;  // to the agent process only
  void keep() { keep_ = true; }

 private:
  void readOutput(int outFd, int errFd);
  void reap();

  std::filesystem::path root_, home_, work_;
  int pid_ = -1;
  bool keep_ = false;
  bool windows_ = false;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool outClosed_ = false, errClosed_ = false;
  bool stopReading_ = false;
  std::optional<ExitStatus> exit_;
  std::thread reader_, waiter_;
};

}  // namespace testsupport
