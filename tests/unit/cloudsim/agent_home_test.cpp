// The end-to-end harness itself: files, spawning, output, exit status, signals.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "support/agent_home.h"

using namespace std::chrono_literals;
using testsupport::AgentFiles;
using testsupport::AgentHome;
using testsupport::Stream;
namespace fs = std::filesystem;

namespace {

// A parse failure is recorded without ending the test, since only void functions may use the
// ASSERT macros. The caller then goes on with a null document.
agent::utils::json::Json readJson(const AgentHome& home, const char* name) {
  auto doc = agent::utils::json::parse(home.readFile(name));
  EXPECT_TRUE(doc.has_value()) << name;
  return doc ? *doc : agent::utils::json::Json();
}

}  // namespace

TEST(AgentHome, WritesTheConfigurationBesideACopyOfTheAgent) {
  const std::string sim = "http://127.0.0.1:45678";
  auto files = AgentFiles::defaults(sim);
  files.conf["ClientPort"] = 30000;
  files.assistant = nullptr;
  // Kept outside the inner scope so that the path outlives the home and can be checked after its
  // destructor has run.
  fs::path root;
  {
    AgentHome home(files);
    root = home.dir().parent_path();
    EXPECT_TRUE(fs::is_regular_file(home.executable()));
    EXPECT_EQ(fs::file_size(home.executable()), fs::file_size(AGENT_BINARY));
    EXPECT_NE(fs::status(home.executable()).permissions() & fs::perms::owner_exec, fs::perms::none);

    auto conf = readJson(home, "conf.json");
    EXPECT_EQ(conf["MetadataEndpoint"], sim);
    EXPECT_EQ(conf["ClientPort"], 30000);
    EXPECT_EQ(readJson(home, "conf_kymo.json")["Endpoint"], sim);
    EXPECT_EQ(readJson(home, "conf_mavro.json")["Endpoint"], sim);
    EXPECT_TRUE(readJson(home, "conf_mavro.json")["Groups"].is_array());
    EXPECT_FALSE(fs::exists(home.dir() / "conf_assistant.json")) << "a null document is skipped";
    auto logs = home.readFile("logs_config.xml");
    for (const char* element : {"<common>", "<kymo>", "<mavro>", "<assistant>"})
      EXPECT_NE(logs.find(element), std::string::npos) << element;
    // The logger element sits inside CDATA, so an XML parser reads it as text of the kymo element
    // and not as child markup.
    EXPECT_NE(logs.find("<![CDATA[<logger filename=\"logs/kymo.log\""), std::string::npos);

    EXPECT_TRUE(fs::is_directory(home.workDir()));
    EXPECT_NE(home.workDir(), home.dir());
    EXPECT_TRUE(fs::is_empty(home.workDir()));
  }
  EXPECT_FALSE(fs::exists(root)) << "the destructor removes the temporary directories";
}

TEST(AgentHome, VersionRunPrintsAndExitsZero) {
  AgentHome home(AgentFiles::defaults("http://127.0.0.1:1"));
  ASSERT_TRUE(home.start({"-v"}));
  EXPECT_TRUE(home.waitForOutput("1.1.5", 10s)) << home.output();
  auto status = home.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited());
  EXPECT_EQ(status->code, 0);
  {
    std::ifstream copy(home.outputFile());
    std::string line;
    std::getline(copy, line);
    EXPECT_EQ(line, "1.1.5") << "the output is also copied to a file";
  }

  // A run that has ended leaves the home free for the next one, with fresh output.
  ASSERT_TRUE(home.start({"-v"}));
  EXPECT_TRUE(home.waitForOutput("1.1.5", 10s));
  status = home.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  // The exact comparison shows that the output starts afresh: text left from the first run would
  // give the version twice.
  EXPECT_EQ(home.output(), "1.1.5\n");
}

// The harness is tested on a shell in the agent's place, which can show what it was given.
TEST(AgentHome, PassesArgumentsEnvironmentAndWorkingDirectory) {
  // The second argument names the program to copy and run instead of the agent.
  AgentHome home(AgentFiles::defaults("http://127.0.0.1:1"), "/bin/sh");
  ASSERT_TRUE(home.start({"-c", "echo scale=$AGENT_TIME_SCALE; pwd; echo oops >&2; exit 3"},
                         {{"AGENT_TIME_SCALE", "60"}}));
  auto status = home.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_TRUE(home.waitForOutput("scale=60", 5s)) << home.output();
  // canonical resolves symbolic links, because pwd can print the resolved path of a directory that
  // was reached through a link.
  EXPECT_TRUE(home.waitForOutput(fs::canonical(home.workDir()).string(), 5s)) << home.output();
  EXPECT_TRUE(home.waitForOutput("oops", 5s, Stream::Stderr));
  EXPECT_FALSE(home.waitForOutput("never printed", 5s)) << "a closed stream ends the wait";
}

TEST(AgentHome, SignalsAndKillsTheProcess) {
  AgentHome home(AgentFiles::defaults("http://127.0.0.1:1"), "/bin/sleep");
  ASSERT_TRUE(home.start({"60"}));
  // A wait that times out returns no status and leaves the process alone, so the same run can be
  // signalled next.
  EXPECT_FALSE(home.waitExit(50ms).has_value()) << "still running";
  ASSERT_TRUE(home.signal(SIGTERM));
  auto status = home.waitExit(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->signal, SIGTERM);
  // waitExit has already collected the process, and the system may give its pid to another one, so
  // signal must refuse here.
  EXPECT_FALSE(home.signal(SIGTERM)) << "no signal to a reaped process";

  int pid;
  {
    AgentHome running(AgentFiles::defaults("http://127.0.0.1:1"), "/bin/sleep");
    ASSERT_TRUE(running.start({"60"}));
    pid = running.pid();
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
  // waited for would still exist as a zombie, so ESRCH shows that the destructor also reaped it.
  EXPECT_EQ(::kill(pid, 0), -1) << "the destructor ends the process";
  EXPECT_EQ(errno, ESRCH);
}
