// A pushed log configuration is written readable by the agent's user only.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/mavro/config/mavro_config.h"
#include "support/temp_dir.h"

TEST(MavroConfigLinux, WrittenFileIsPrivate) {
  testsupport::TempDir dir;
  dir.write("conf_mavro.json", R"({"Endpoint":"e"})");
  ::chmod(dir.file("conf_mavro.json").c_str(), 0644);
  agent::channel::MavroErrorQueue errors;
  agent::mavro::config::ConfigStore store(dir.str(), errors);
  // The file starts out as 0644, so finding 0600 afterwards shows that an update also tightens a
  // file that already exists.
  ASSERT_TRUE(store.UpdateConfig({false, "e2", {}}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("conf_mavro.json").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(testsupport::readText(dir.path() / "conf_mavro.json"),
            R"({"Endpoint":"e2","Groups":[]})");
}
