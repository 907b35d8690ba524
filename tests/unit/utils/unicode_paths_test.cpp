// Paths are UTF-8 inside the agent whatever the system: a folder with spaces and non-ASCII
// letters (where the agent may be installed, or where logs are kept) is written, listed and read
// by the agent's own file code. On Windows a path that reached the file system in the system's
// code page would name another file.
#include <gtest/gtest.h>

#include <string>

#include "core/kymo/config/kymo_config.h"
#include "core/logsetup/logger_document.h"
#include "core/mavro/config/mavro_config.h"
#include "core/utils/files/files.h"
#include "core/utils/text/strings.h"
#include "platform/crypto.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace utils = agent::utils;

TEST(UnicodePaths, AgentFileCodeWritesListsAndReadsThem) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.str() + "/代理 ü dir";
  ASSERT_TRUE(utils::CreateDir(dir));
  EXPECT_TRUE(utils::IsFileOrDir(dir, true));

  ASSERT_TRUE(utils::WriteFileAtomic(dir + "/conf_kymo.json", R"({"Endpoint":"e1"})", 0600));
  ASSERT_TRUE(utils::WriteFileAtomic(dir + "/conf_mavro.json", R"({"Endpoint":"e2"})", 0600));
  auto kymo = agent::kymo::config::ReadConfig(dir);
  ASSERT_TRUE(kymo) << kymo.error().message();
  EXPECT_EQ(kymo->Endpoint, "e1");
  auto mavro = agent::mavro::config::ReadConfig(dir);
  ASSERT_TRUE(mavro) << mavro.error().message();
  EXPECT_EQ(mavro->Endpoint, "e2");

  const std::string log = dir + "/日志 ✓.log";
  ASSERT_TRUE(utils::WriteFileAtomic(log, "  first line  \nsecond\n", 0600));
  EXPECT_TRUE(utils::IsFileExist(log));
  EXPECT_TRUE(agent::platform::modificationTimeNs(log));
  EXPECT_EQ(utils::GetFileFingerPrint(log),
            agent::platform::toHex(agent::platform::md5("first line")));

  auto listing = utils::GetAllFilesFromDirectoryPath(dir + "/*.log");
  ASSERT_FALSE(listing.err) << listing.err->message();
  ASSERT_EQ(listing.files.size(), 1u);
  // The listing names the same file, in the separator the platform uses.
  EXPECT_EQ(utils::GetFileFingerPrint(listing.files[0]),
            agent::platform::toHex(agent::platform::md5("first line")));
  EXPECT_NE(listing.files[0].find("日志 ✓.log"), std::string::npos) << listing.files[0];

  // The agent's own log files may live there too.
  agent::logs::LoggerSettings settings;
  settings.filename = "logs ü/agent 日志.log";
  auto logger = agent::logs::buildLogger("unicode-test", settings, dir);
  ASSERT_TRUE(logger) << logger.error().message();
  (*logger)->info("written");
  (*logger)->flush();
  logger->reset();
  EXPECT_NE(testsupport::readText(agent::platform::fsPath(dir + "/logs ü/agent 日志.log"))
                .find("written"),
            std::string::npos);

  // The conversions themselves round-trip.
  EXPECT_EQ(agent::platform::utf8Path(agent::platform::fsPath(log)), log);
}
