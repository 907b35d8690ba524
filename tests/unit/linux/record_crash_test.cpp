// The collection record survives the process being killed at any instant: whatever survives
// is a whole record, the one before the interrupted rewrite or the one after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "core/mavro/file/record_json.h"
#include "core/mavro/file/recorder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace mf = agent::mavro::file;
using namespace std::chrono_literals;

// Large enough that a rewrite takes a while, so kills land inside one.
constexpr std::size_t kStates = 400;

mf::FileStates statesAt(std::uint64_t offset) {
  mf::FileStates out;
  for (std::size_t i = 0; i < kStates; ++i) {
    mf::FileState s;
    s.FilePath = "/var/log/app/service-" + std::to_string(i) + ".log";
    s.OffSet = offset;
    s.FileStateOS = {0, i, 2049};
    s.FingerPrint = "0123456789abcdef0123456789abcdef";
    s.Finished = true;
    s.LineNumber = offset;
    out.States.push_back(s);
  }
  return out;
}

TEST(RecordCrash, EverySurvivingRecordIsWhole) {
  testsupport::TempDir dir("record-crash");
  const std::string record = dir.file("record.json");
  testsupport::writeText(record, mf::encodeStates(statesAt(0)).value());

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 3000);

  constexpr int kKills = 30;
  std::uint64_t base = 0;
  for (int kill = 0; kill < kKills; ++kill) {
    base += 1000000;
    const std::string before = testsupport::readText(record);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child only rewrites, until it is killed; it never returns into the test runner.
      mf::RecorderOptions options;
      options.dir = dir.str();
      options.exit = [](int) { ::_exit(3); };
      mf::Recorder rec(std::move(options));
      for (std::uint64_t n = base;; ++n) {
        if (!rec.ReWriteRecordFile(statesAt(n))) ::_exit(4);
      }
    }
    // Kill at a random instant once the child is rewriting.
    bool running =
        testsupport::waitUntil([&] { return testsupport::readText(record) != before; }, 10s);
    if (running) std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(running) << "the child never rewrote the record";
    ASSERT_TRUE(WIFSIGNALED(status))
        << "the child ended by itself with status " << WEXITSTATUS(status);

    const std::string text = testsupport::readText(record);
    auto states = mf::decodeStates(text);
    ASSERT_TRUE(states.has_value()) << "kill " << kill << " left " << text.size() << " bytes";
    ASSERT_EQ(states->States.size(), kStates) << "kill " << kill;
    const std::uint64_t offset = states->States.front().OffSet;
    for (const auto& s : states->States) ASSERT_EQ(s.OffSet, offset) << "kill " << kill;
    EXPECT_EQ(text, mf::encodeStates(statesAt(offset)).value());
  }
}

}  // namespace
