// The real agent with configuration files saved in a legacy code page: it starts, reads the
// stray bytes as U+FFFD, says which files carried them, and keeps its own logs valid UTF-8.
#include <gtest/gtest.h>

#include "cloudsim/sim.h"
#include "core/utils/text/json.h"
#include "support/agent_home.h"

using namespace std::chrono_literals;
using testsupport::AgentFiles;
using testsupport::AgentHome;

namespace {

// `doc` written out with every "@E9@" turned into the single Latin-1 byte 0xE9 ("é").
std::string withLatin1(const agent::utils::json::OrderedJson& doc) {
  std::string text = agent::utils::json::dump(doc);
  for (auto at = text.find("@E9@"); at != std::string::npos; at = text.find("@E9@", at)) {
    text.replace(at, 4, "\xE9");
  }
  return text;
}

}  // namespace

TEST(LegacyBytesE2E, AgentStartsWithLatin1BytesInItsConfigurationFiles) {
  cloudsim::Sim sim;
  ASSERT_TRUE(sim.start());
  auto files = AgentFiles::defaults(sim.baseUrl());
  files.kymo["specified_procs"] = {"caf@E9@"};
  files.conf["Comment"] = "d@E9@j@E9@ vu";
  AgentHome home(files);
  home.writeFile("conf_kymo.json", withLatin1(files.kymo));
  home.writeFile("conf.json", withLatin1(files.conf));

  ASSERT_TRUE(home.start({}, {{"AGENT_TIME_SCALE", "60"}}));
  ASSERT_TRUE(home.waitForOutput("Agent starts successfully.", 20s))
      << home.output() << home.output(testsupport::Stream::Stderr);
  // A heartbeat went out, so the general configuration was read again by then as well.
  ASSERT_FALSE(sim.waitForCount(cloudsim::onRoute(cloudsim::Route::AgentStatus), 1, 20s).empty());

  const std::string kymoLog = home.readFile("logs/kymo.log");
  EXPECT_NE(kymoLog.find((home.dir() / "conf_kymo.json").string() +
                         " is not valid UTF-8: 1 byte(s) read as U+FFFD"),
            std::string::npos)
      << kymoLog;
  EXPECT_NE(kymoLog.find((home.dir() / "conf.json").string() +
                         " is not valid UTF-8: 2 byte(s) read as U+FFFD"),
            std::string::npos)
      << kymoLog;
  for (const char* log : {"logs/kymo.log", "logs/mavro.log", "logs/common.log"}) {
    EXPECT_EQ(agent::utils::json::invalidUtf8Bytes(home.readFile(log)), 0u) << log;
  }
}
