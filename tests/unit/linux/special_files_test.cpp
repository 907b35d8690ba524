// Named pipes, devices and links among the files a topic names: the listing passes over what is
// not a regular file, and every open of a collected file returns at once instead of waiting for
// a writer that never comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "core/mavro/file/read/readers.h"
#include "core/utils/files/files.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class SpecialFiles : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    fs::create_symlink(regular_, dir_.file("to-regular.log"));
    fs::create_symlink(fifo_, dir_.file("to-pipe.log"));
  }

  // Runs `f`, which must return at once. Should it wait for a writer of the pipe, the test opens
  // the pipe's write end to let it go, then fails.
  void returnsAtOnce(const char* what, const std::function<void()>& f) {
    std::packaged_task<void()> task(f);
    auto done = task.get_future();
    std::thread t(std::move(task));
    if (done.wait_for(10s) != std::future_status::ready) {
      const int w = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      t.join();
      if (w >= 0) ::close(w);
      FAIL() << what << " waited on the named pipe";
    }
    t.join();
  }

  testsupport::TempDir dir_{"special"};
  const std::string regular_ = dir_.write("a.log", "one\ntwo\n");
  const std::string fifo_ = dir_.file("pipe.log");
};

TEST_F(SpecialFiles, TheListingKeepsRegularFilesAndLinksToThem) {
  auto listing = agent::utils::GetAllFilesFromDirectoryPath(dir_.file("*.log"));
  EXPECT_FALSE(listing.err.has_value());
  EXPECT_EQ(listing.files, (std::vector<std::string>{regular_, dir_.file("to-regular.log")}));

  auto devices = agent::utils::GetAllFilesFromDirectoryPath("/dev/null");
  EXPECT_TRUE(devices.files.empty());
}

TEST_F(SpecialFiles, EveryOpenOfACollectedFileRefusesPipesAndDevicesAtOnce) {
  for (const std::string& path : {fifo_, dir_.file("to-pipe.log"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    returnsAtOnce("the open", [&] {
      auto in = agent::platform::openForReading(path);
      ASSERT_FALSE(in.has_value());
      EXPECT_EQ(in.error(), agent::platform::notRegularFile());
    });
    returnsAtOnce("the fingerprint",
                  [&] { EXPECT_EQ(agent::utils::GetFileFingerPrint(path), ""); });
    returnsAtOnce("the line reader", [&] {
      auto r = agent::mavro::file::ReadLogsTextByLine(path, 0, 4096);
      EXPECT_TRUE(r.logs.empty());
      EXPECT_EQ(r.offset, 0u);
    });
  }

  auto linked = agent::mavro::file::ReadLogsTextByLine(dir_.file("to-regular.log"), 0, 4096);
  EXPECT_EQ(linked.logs, (std::vector<std::string>{"one\n", "two\n"}));
}

}  // namespace
