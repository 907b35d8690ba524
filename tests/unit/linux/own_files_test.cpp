// What the agent keeps to itself on a Linux host: its configuration and packages are never
// collected as logs, its logs are closed to other users, and its state files are not written
// through a link planted in their place.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/logsetup/logger_document.h"
#include "core/utils/files/files.h"
#include "platform/files.h"
#include "unit/utils/file_test_helpers.h"

namespace fs = std::filesystem;
using agent::utils::FileListing;

namespace {

using OwnFiles = agent::testing_files::TempDir;

unsigned modeOf(const fs::path& p) {
  return static_cast<unsigned>(fs::status(p).permissions());
}

// A pushed path may name the agent's own secrets; whichever way it reaches them, they are not
// listed.
TEST_F(OwnFiles, TheAgentsOwnConfigurationAndTmpAreNeverListed) {
  for (const char* f : {"agent/conf.json", "agent/conf_kymo.json", "agent/conf_mavro.json",
                        "agent/conf_assistant.json", "agent/logs_config.xml", "agent/.tmp/info",
                        "agent/.tmp/agent.zip", "plugins/conf.json", "agent/app.log",
                        "agent/other.json", "logs/app.log"}) {
    write(f);
  }
  fs::create_symlink(path("agent/conf.json"), path("logs/linked.log"));
  fs::create_hard_link(path("agent/.tmp/info"), path("logs/hard.log"));
  const std::string agentDir = path("agent");
  struct Case {
    std::string pattern;
    std::vector<std::string> listed;
  } cases[] = {
      {path("agent/*"), {path("agent/app.log"), path("agent/other.json")}},
      {path("agent/.tmp/*"), {}},
      {path("logs/../agent/conf.json"), {}},
      {path("plugins/conf.json"), {}},
      {path("logs/*"), {path("logs/app.log")}},
  };
  for (const auto& c : cases) {
    FileListing l = agent::utils::GetAllFilesFromDirectoryPath(c.pattern, agentDir);
    EXPECT_EQ(l.files, c.listed) << c.pattern;
  }
  EXPECT_EQ(agent::utils::GetAllFilesFromDirectoryPath(path("agent/*")).files.size(), 7u)
      << "the files of a folder that is not the agent's are listed";
}

// The logs hold every task's command text: the folders the agent creates for them and every file,
// a pre-existing one and the rolled ones included, are closed to other local users.
TEST_F(OwnFiles, LogFoldersAndFilesArePrivateToTheAgent) {
  write("old/m.log", "earlier\n");
  fs::permissions(path("old/m.log"), fs::perms(0644));
  const unsigned mask = ::umask(0);
  ::umask(mask);
  fs::permissions(root_, fs::perms(0755));
  for (const char* file : {"logs/deep/k.log", "old/m.log"}) {
    agent::logs::LoggerSettings settings;
    settings.filename = file;
    settings.maxSize = 1024;
    settings.maxFiles = 2;
    auto logger = agent::logs::buildLogger("own", settings, root_.string());
    ASSERT_TRUE(logger) << logger.error().message();
    for (int i = 0; i < 30; ++i) (*logger)->info(std::string(99, 'x'));
    (*logger)->flush();
  }
  struct Case {
    const char* path;
    unsigned mode;
  } cases[] = {
      {"logs", 0750 & ~mask},      {"logs/deep", 0750 & ~mask}, {"logs/deep/k.log", 0640},
      {"logs/deep/k.1.log", 0640}, {"old/m.log", 0640},
  };
  for (const auto& c : cases) EXPECT_EQ(modeOf(path(c.path)), c.mode) << c.path;
  EXPECT_EQ(modeOf(root_), 0755u) << "a folder that was there keeps its bits";
}

// A link planted where a state file goes must not redirect the agent's write onto its target.
TEST_F(OwnFiles, StateFilesAreNotWrittenThroughALink) {
  const std::string target = write("target.txt", "keep\n");
  fs::create_symlink(target, path("state.json"));
  for (auto how : {agent::platform::OpenMode::CreateOrTruncate, agent::platform::OpenMode::Append,
                   agent::platform::OpenMode::CreateNew}) {
    auto file = agent::platform::WritableFile::open(path("state.json"), how, 0600);
    EXPECT_FALSE(file) << static_cast<int>(how);
  }
  EXPECT_EQ(readAll(target), "keep\n");
  fs::remove(path("state.json"));
  auto plain = agent::platform::WritableFile::open(path("state.json"),
                                                   agent::platform::OpenMode::CreateNew, 0600);
  EXPECT_TRUE(plain) << "a plain file is still written";
}

// A file dated past 2262 (a nanosecond count beyond 64 bits) reads as the end of the range
// instead of wrapping round to a date before 1970.
TEST_F(OwnFiles, AModificationTimeBeyondTheRangeIsHeldAtItsEnd) {
  const std::string file = write("future.log");
  struct Case {
    std::int64_t seconds;
    std::int64_t expected;
  } cases[] = {
      {10'413'792'000, INT64_MAX},  // 2300-01-01
      {1'700'000'000, 1'700'000'000'000'000'000},
  };
  for (const auto& c : cases) {
    const timespec times[2] = {{static_cast<time_t>(c.seconds), 0},
                               {static_cast<time_t>(c.seconds), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    if (st.st_mtim.tv_sec != c.seconds) GTEST_SKIP() << "the file system cannot hold the date";
    EXPECT_EQ(agent::platform::modificationTimeNs(file), c.expected) << c.seconds;
    EXPECT_EQ(agent::platform::fileStatus(file)->mtimeNs, c.expected) << c.seconds;
  }
  EXPECT_EQ(agent::platform::clampedNs(-10'413'792'000, 1'000'000'000), INT64_MIN);
  EXPECT_EQ(agent::platform::clampedNs(INT64_MAX / 100, 100, 99), INT64_MAX);
}

}  // namespace
