// The WMI client: rows to records against rows of the test's choosing (the disk class answers
// no rows under Wine, and Win32_Process no command lines), the limit, and the real client for
// what Wine does answer.
#include "platform/windows/wmi.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/processes.h"
#include "unit/windows/win_test_support.h"

namespace win = agent::platform::windows;
using namespace std::chrono_literals;

namespace {

// Answers every query with the rows (or the error) it was given, and remembers what it was
// asked and with what deadline.
class FakeWmi final : public win::WmiClient {
 public:
  std::vector<win::WmiRow> rows;
  std::string error;
  std::string asked;
  win::Deadline deadline{};

  agent::platform::SysResult<void> query(const std::string& wql, win::Deadline d,
                                         std::vector<win::WmiRow>& out) override {
    asked = wql;
    deadline = d;
    if (!error.empty()) return std::unexpected(error);
    out = rows;
    return {};
  }
};

win::WmiRow disk(const std::string& name, const std::string& reads = "1") {
  return {{"Name", name},
          {"DiskReadsPerSec", reads},
          {"DiskWritesPerSec", "2"},
          {"DiskReadBytesPerSec", "4096"},
          {"DiskWriteBytesPerSec", "18446744073709551615"},
          {"AvgDiskQueueLength", "0"}};
}

TEST(Wmi, DriveRowsBecomeRatesOthersAreLeftOut) {
  FakeWmi wmi;
  wmi.rows = {disk("_Total"),
              disk("C:"),
              disk("HarddiskVolume1"),
              disk("D:", "7"),
              {{"DiskReadsPerSec", "1"}}};
  const auto before = std::chrono::steady_clock::now();
  auto rates = win::driveIoRates(wmi);
  ASSERT_TRUE(rates) << rates.error();
  EXPECT_EQ(wmi.asked, "SELECT * FROM Win32_PerfFormattedData_PerfDisk_LogicalDisk");
  EXPECT_GE(wmi.deadline, before + win::WMI_QUERY_LIMIT);
  EXPECT_LE(wmi.deadline, std::chrono::steady_clock::now() + win::WMI_QUERY_LIMIT);
  ASSERT_EQ(rates->size(), 2u);
  EXPECT_EQ((*rates)[0].name, "C:");
  EXPECT_EQ((*rates)[0].readsPerSec, 1);
  EXPECT_EQ((*rates)[0].writesPerSec, 2);
  EXPECT_EQ((*rates)[0].readBytesPerSec, 4096);
  EXPECT_EQ((*rates)[0].writeBytesPerSec, 18446744073709551615.0);
  EXPECT_EQ((*rates)[1].name, "D:");
  EXPECT_EQ((*rates)[1].readsPerSec, 7);

  // A drive row without a counter reads 0 for it; a counter that is not a number fails the
  // reading and says where.
  wmi.rows = {{{"Name", "E:"}}};
  rates = win::driveIoRates(wmi);
  ASSERT_TRUE(rates) << rates.error();
  ASSERT_EQ(rates->size(), 1u);
  EXPECT_EQ((*rates)[0].writeBytesPerSec, 0);
  wmi.rows = {disk("C:", "-1")};
  rates = win::driveIoRates(wmi);
  ASSERT_FALSE(rates);
  EXPECT_EQ(rates.error(), "disk C:: DiskReadsPerSec is not a whole number: \"-1\"");

  wmi.error = win::DEADLINE_EXCEEDED;
  rates = win::driveIoRates(wmi);
  ASSERT_FALSE(rates);
  EXPECT_EQ(rates.error(), "context deadline exceeded");
}

// Property names match without regard to case ("ProcessID" is how Wine spells it).
TEST(Wmi, ProcessRowsKeepAbsentPropertiesAbsent) {
  FakeWmi wmi;
  wmi.rows = {{{"Name", "System Idle Process"}, {"ProcessID", "0"}},
              {{"Name", "svchost.exe"},
               {"ProcessId", "4294967295"},
               {"CreationDate", "20261216093000.123456+060"},
               {"CommandLine", "C:\\Windows\\system32\\svchost.exe -k netsvcs"}}};
  auto procs = win::win32Processes(wmi);
  ASSERT_TRUE(procs) << procs.error();
  EXPECT_EQ(wmi.asked, "SELECT Name,ProcessId,CreationDate,CommandLine FROM Win32_Process");
  ASSERT_EQ(procs->size(), 2u);
  EXPECT_EQ((*procs)[0].name, "System Idle Process");
  EXPECT_EQ((*procs)[0].processId, 0u);
  EXPECT_FALSE((*procs)[0].creationDate);
  EXPECT_FALSE((*procs)[0].commandLine);
  EXPECT_EQ((*procs)[1].processId, 4294967295u);
  EXPECT_EQ((*procs)[1].creationDate, "20261216093000.123456+060");
  EXPECT_EQ((*procs)[1].commandLine, "C:\\Windows\\system32\\svchost.exe -k netsvcs");
}

TEST(Wmi, ProcessQueryErrorsAreNamed) {
  struct Case {
    std::vector<win::WmiRow> rows;
    std::string error;
    std::string expected;
  };
  const Case cases[] = {
      {{}, "", "could not get win32Proc: empty"},
      {{}, "context deadline exceeded", "could not get win32Proc: context deadline exceeded"},
      {{},
       "IWbemServices::ExecQuery failed: 0x80041017",
       "could not get win32Proc: IWbemServices::ExecQuery failed: 0x80041017"},
      {{{{"Name", "x.exe"}, {"ProcessId", "4294967296"}}},
       "",
       "could not get win32Proc: a Win32_Process row has no usable ProcessId: \"4294967296\""},
      {{{{"Name", "x.exe"}}},
       "",
       "could not get win32Proc: a Win32_Process row has no usable "
       "ProcessId: \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    FakeWmi wmi;
    wmi.rows = c.rows;
    wmi.error = c.error;
    auto procs = win::win32Processes(wmi);
    ASSERT_FALSE(procs);
    EXPECT_EQ(procs.error(), c.expected);
  }
}

TEST(Wmi, AGivenDeadlineIsKept) {
  FakeWmi wmi;
  std::vector<win::WmiRow> rows;
  const auto at = std::chrono::steady_clock::now() + 10min;
  ASSERT_TRUE(win::queryWithLimit(wmi, "SELECT Name FROM Win32_Process", rows, at));
  EXPECT_EQ(wmi.deadline, at);
}

// The system's client under Wine answers names and ids (and on Windows more). The first query of
// a process can take seconds on a loaded machine: it gets a generous deadline (the 3-second limit
// is the fakes' business), and the limited calls come after it.
TEST(WmiSystem, ListsThisProcess) {
  std::vector<win::WmiRow> rows;
  auto r = win::queryWithLimit(win::systemWmi(),
                               "SELECT Name,ProcessId,CreationDate,CommandLine FROM Win32_Process",
                               rows, std::chrono::steady_clock::now() + 60s);
  ASSERT_TRUE(r) << r.error();
  auto procs = win::win32ProcessesOf(rows);
  ASSERT_TRUE(procs) << procs.error();
  const auto self = static_cast<std::uint32_t>(::GetCurrentProcessId());
  auto mine = std::find_if(procs->begin(), procs->end(),
                           [&](const win::Win32Process& p) { return p.processId == self; });
  ASSERT_NE(mine, procs->end());
  EXPECT_EQ(mine->name, "unit_tests.exe");
  auto limited = win::win32Processes(win::systemWmi());
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_FALSE(limited->empty());

  // The agent's listing of command lines rests on it, and fills in what the class leaves out.
  std::vector<agent::platform::ProcessCmdline> lines;
  auto vanished = agent::platform::processCmdlines(lines);
  ASSERT_TRUE(vanished) << vanished.error();
  auto own = std::find_if(lines.begin(), lines.end(),
                          [&](const auto& l) { return l.pid == static_cast<int>(self); });
  ASSERT_NE(own, lines.end());
  EXPECT_NE(own->cmdline.find("unit_tests"), std::string::npos) << own->cmdline;
}

TEST(WmiSystem, APassedDeadlineEndsTheQuery) {
  std::vector<win::WmiRow> rows;
  auto r = win::systemWmi().query("SELECT Name FROM Win32_Process",
                                  std::chrono::steady_clock::now() - 1s, rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "context deadline exceeded");
}

}  // namespace
