// Console events and signalProcess() on Windows, both ending up in waitSignal().
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/process.h"
#include "platform/signals.h"
#include "platform/windows/console_events.h"
#include "support/wait.h"

using namespace std::chrono_literals;
namespace platform = agent::platform;
using agent::platform::windows::consoleControlHandler;

namespace {

// Takes whatever an earlier test left, so each test starts from an empty queue.
void drain() {
  while (platform::waitSignal(0ms)) {
  }
}

TEST(SignalsWin, SignalProcessReachesWaitSignalInOrder) {
  platform::blockAgentSignals();
  drain();
  const int taken[] = {1, 2, 3, 10, 12, 13, 14, 15, 20, 21, 22};
  for (int sig : taken) EXPECT_TRUE(platform::signalProcess(sig)) << sig;
  for (int sig : taken) EXPECT_EQ(platform::waitSignal(1s), sig);
  EXPECT_EQ(platform::waitSignal(10ms), std::nullopt);
}

TEST(SignalsWin, APendingSignalIsNotQueuedTwice) {
  drain();
  EXPECT_TRUE(platform::signalProcess(15));
  EXPECT_TRUE(platform::signalProcess(10));
  EXPECT_TRUE(platform::signalProcess(15));
  EXPECT_EQ(platform::waitSignal(1s), 15);
  EXPECT_EQ(platform::waitSignal(1s), 10);
  EXPECT_EQ(platform::waitSignal(10ms), std::nullopt);
}

TEST(SignalsWin, NumbersWithoutAWindowsMeaningAreRefused) {
  drain();
  for (int sig : {0, 9, 11, 19, 64, -1}) EXPECT_FALSE(platform::signalProcess(sig)) << sig;
  EXPECT_EQ(platform::waitSignal(10ms), std::nullopt);
}

TEST(SignalsWin, AWaiterWakesWhenTheSignalComes) {
  drain();
  std::optional<int> got;
  std::thread waiter([&got] { got = platform::waitSignal(30s); });
  EXPECT_TRUE(platform::signalProcess(12));
  waiter.join();
  EXPECT_EQ(got, 12);
}

TEST(SignalsWin, ConsoleKeysMapToInterruptAndQuit) {
  drain();
  EXPECT_TRUE(consoleControlHandler(CTRL_C_EVENT)) << "taken, so the process is not ended";
  EXPECT_TRUE(consoleControlHandler(CTRL_BREAK_EVENT));
  EXPECT_EQ(platform::waitSignal(1s), 2);
  EXPECT_EQ(platform::waitSignal(1s), 3);
}

TEST(SignalsWin, LogOffIsTakenAndDropped) {
  drain();
  // TRUE keeps the default handler from ending the process for another user's log-off.
  EXPECT_TRUE(consoleControlHandler(CTRL_LOGOFF_EVENT));
  EXPECT_EQ(platform::waitSignal(10ms), std::nullopt);
  EXPECT_FALSE(consoleControlHandler(0x1234)) << "unknown events go to the next handler";
}

// A close or shut-down queues 15 and holds its thread, since the process ends as soon as the
// handler returns; the agent's handling then ends the process. Run in a child: the thread never
// returns.
[[noreturn]] void closeEventChild(DWORD event) {
  platform::blockAgentSignals();
  std::atomic<bool> returned{false};
  std::thread([event, &returned] {
    consoleControlHandler(event);
    returned = true;
  }).detach();
  const auto sig = platform::waitSignal(10s);
  // A handler that returned after queueing would be seen well within the deadline.
  const bool heldOn = !testsupport::waitUntil([&returned] { return returned.load(); }, 200ms);
  platform::exitNow(sig == 15 && heldOn ? 0 : 1);
}

TEST(SignalsWin, CloseAndShutdownBecomeTerminationAndHoldTheProcess) {
  EXPECT_EXIT(closeEventChild(CTRL_CLOSE_EVENT), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(closeEventChild(CTRL_SHUTDOWN_EVENT), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void handlerInstallChild() {
  // Removing a handler succeeds only when it is installed.
  const bool before = ::SetConsoleCtrlHandler(consoleControlHandler, FALSE);
  platform::blockAgentSignals();
  platform::blockAgentSignals();  // once only
  const bool first = ::SetConsoleCtrlHandler(consoleControlHandler, FALSE);
  const bool second = ::SetConsoleCtrlHandler(consoleControlHandler, FALSE);
  platform::exitNow(!before && first && !second ? 0 : 1);
}

TEST(SignalsWin, BlockAgentSignalsInstallsTheHandlerOnce) {
  EXPECT_EXIT(handlerInstallChild(), ::testing::ExitedWithCode(0), "");
}

TEST(SignalsWin, NamesAreThoseOfLinux) {
  struct Case {
    int sig;
    const char* name;
  };
  for (const auto& c : {Case{1, "hangup"}, Case{2, "interrupt"}, Case{3, "quit"}, Case{9, "killed"},
                        Case{10, "user defined signal 1"}, Case{12, "user defined signal 2"},
                        Case{13, "broken pipe"}, Case{14, "alarm clock"}, Case{15, "terminated"},
                        Case{16, "signal 16"}, Case{20, "stopped"}, Case{21, "stopped (tty input)"},
                        Case{22, "stopped (tty output)"}, Case{31, "bad system call"},
                        Case{0, "signal 0"}, Case{64, "signal 64"}}) {
    EXPECT_EQ(platform::signalName(c.sig), c.name);
  }
}

}  // namespace
