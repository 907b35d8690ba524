// The arithmetic and text rules of the Windows platform code, fed recorded readings; the
// command-line quoting is checked against the system's own parser.
#include "platform/windows/win_math.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

namespace win = agent::platform::windows;

TEST(WinMath, FileTimesAsDurationsAndMoments) {
  EXPECT_EQ(win::fileTimeTicks(0x89ABCDEFu, 0x01234567u), 0x0123456789ABCDEFull);
  EXPECT_DOUBLE_EQ(win::ticksToSeconds(15'000'000), 1.5);
  // 2021-01-01T00:00:00.123Z, as GetProcessTimes reports a creation time.
  const std::uint64_t newYear = (1'609'459'200ull + 11'644'473'600ull) * 10'000'000 + 1'234'567;
  EXPECT_EQ(win::fileTimeToUnixMs(newYear), 1'609'459'200'123);
  EXPECT_EQ(win::fileTimeToUnixMs(win::TICKS_1601_TO_1970), 0);
  // The System process reports no creation time: 0, not a date in 1601.
  EXPECT_EQ(win::fileTimeToUnixMs(0), 0);
}

TEST(WinMath, CpuTimesTakeIdleOutOfKernelTime) {
  // Recorded on a 2-processor machine: idle 812.5 s, kernel 951.25 s (idle included), user 300 s.
  auto t = win::cpuTimesFromSystemTimes(8'125'000'000, 9'512'500'000, 3'000'000'000);
  EXPECT_DOUBLE_EQ(t.idle, 812.5);
  EXPECT_DOUBLE_EQ(t.system, 138.75);
  EXPECT_DOUBLE_EQ(t.user, 300.0);
  for (double other : {t.nice, t.iowait, t.irq, t.softirq, t.steal, t.guest, t.guestNice}) {
    EXPECT_EQ(other, 0.0);
  }
  // Idle read a tick after kernel may exceed it: no negative system time.
  EXPECT_EQ(win::cpuTimesFromSystemTimes(1'000'001, 1'000'000, 5).system, 0.0);
}

TEST(WinMath, DiskUsage) {
  auto u = win::diskUsageOf(10ull << 30, 4ull << 30);
  EXPECT_EQ(u.used, 6ull << 30);
  EXPECT_DOUBLE_EQ(u.usedPercent, 60.0);
  auto empty = win::diskUsageOf(0, 0);
  EXPECT_EQ(empty.used, 0u);
  EXPECT_EQ(empty.usedPercent, 0.0);
}

TEST(WinMath, WhichDrivesAreListed) {
  using V = win::DriveVerdict;
  struct Case {
    UINT type;
    V readable;
    V unreadable;
  };
  for (const auto& c :
       {Case{DRIVE_FIXED, V::Include, V::Fail}, Case{DRIVE_REMOTE, V::Include, V::Fail},
        Case{DRIVE_REMOVABLE, V::Include, V::Skip}, Case{DRIVE_CDROM, V::Include, V::Skip},
        Case{DRIVE_RAMDISK, V::Skip, V::Skip}, Case{DRIVE_NO_ROOT_DIR, V::Skip, V::Skip},
        Case{DRIVE_UNKNOWN, V::Skip, V::Skip}}) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(win::driveVerdict(c.type, true), c.readable);
    EXPECT_EQ(win::driveVerdict(c.type, false), c.unreadable);
  }
}

TEST(WinMath, NetworkSumLeavesOutFilterRowsOnly) {
  // Rows as a real interface table lists them: an adapter, two filter rows repeating its
  // counters, the loopback, and an adapter that is down but carried traffic before.
  win::InterfaceRow adapter{false, 1000, 2000, 10, 20, 1, 2, 3, 4};
  win::InterfaceRow filter = adapter;
  filter.filter = true;
  win::InterfaceRow loopback{false, 5, 5, 1, 1, 0, 0, 0, 0};
  win::InterfaceRow down{false, 7, 9, 2, 3, 0, 1, 0, 0};
  auto n = win::sumInterfaces({adapter, filter, filter, loopback, down});
  EXPECT_EQ(n.bytesRecv, 1012u);
  EXPECT_EQ(n.bytesSent, 2014u);
  EXPECT_EQ(n.packetsRecv, 13u);
  EXPECT_EQ(n.packetsSent, 24u);
  EXPECT_EQ(n.errIn, 1u);
  EXPECT_EQ(n.errOut, 3u);
  EXPECT_EQ(n.dropIn, 3u);
  EXPECT_EQ(n.dropOut, 4u);
  EXPECT_EQ(n.counterBits, 64);
}

namespace {

// The system's own splitter, looked up at run time so the tests need no shell32 import.
std::vector<std::wstring> splitBySystem(const std::wstring& line) {
  using Split = LPWSTR*(WINAPI*)(LPCWSTR, int*);
  static const Split split = [] {
    HMODULE shell = ::LoadLibraryW(L"shell32.dll");
    FARPROC f = shell ? ::GetProcAddress(shell, "CommandLineToArgvW") : nullptr;
    // Through void(*)(), the one function type GCC lets a cast change without a warning.
    return reinterpret_cast<Split>(reinterpret_cast<void (*)()>(f));
  }();
  if (!split) return {L"CommandLineToArgvW not found"};
  int argc = 0;
  LPWSTR* argv = split(line.c_str(), &argc);
  std::vector<std::wstring> out;
  if (!argv) return out;
  for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

}  // namespace

struct QuoteCase {
  const char* name;
  std::vector<std::wstring> argv;
  std::wstring expected;
};

class WinCommandLine : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(WinCommandLine, QuotesSoTheSystemSplitsItBack) {
  const auto& c = GetParam();
  auto line = win::commandLine(c.argv);
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(*line, c.expected);
  EXPECT_EQ(splitBySystem(*line), c.argv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WinCommandLine,
    ::testing::Values(
        QuoteCase{"Plain", {L"C:\\bin\\tool.exe", L"-a", L"b"}, L"C:\\bin\\tool.exe -a b"},
        QuoteCase{"ProgramWithBlank",
                  {L"C:\\Program Files\\x.exe", L"1"},
                  L"\"C:\\Program Files\\x.exe\" 1"},
        // Backslashes in the program name are never escapes, even at its end.
        QuoteCase{"ProgramEndingInBackslash", {L"C:\\dir with\\", L"x"}, L"\"C:\\dir with\\\" x"},
        QuoteCase{"EmptyArgument", {L"p", L"", L"x"}, L"p \"\" x"},
        QuoteCase{"Blanks", {L"p", L"a b\tc"}, L"p \"a b\tc\""},
        QuoteCase{"Quotes", {L"p", L"say \"hi\""}, L"p \"say \\\"hi\\\"\""},
        QuoteCase{"LoneQuote", {L"p", L"\""}, L"p \"\\\"\""},
        QuoteCase{"BackslashesAloneStay", {L"p", L"C:\\a\\b\\"}, L"p C:\\a\\b\\"},
        QuoteCase{"BackslashesBeforeClosingQuoteDoubled",
                  {L"p", L"C:\\dir with\\"},
                  L"p \"C:\\dir with\\\\\""},
        QuoteCase{
            "BackslashesBeforeQuoteDoubled", {L"p", L"a\\\\\"b c"}, L"p \"a\\\\\\\\\\\"b c\""},
        QuoteCase{"Unicode", {L"p", L"\u4E2D \u00E9"}, L"p \"\u4E2D \u00E9\""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(WinMath, CommandLineRefusesWhatCannotBePassed) {
  EXPECT_FALSE(win::commandLine({}));
  EXPECT_FALSE(win::commandLine({L""}));
  EXPECT_FALSE(win::commandLine({L"C:\\a\"b.exe"}));
  EXPECT_FALSE(win::commandLine({L"p", std::wstring(L"a\0b", 3)}));
}

TEST(WinMath, EnvironmentEntriesAndNames) {
  const wchar_t block[] = L"=C:=C:\\dir\0Path=C:\\x;C:\\y\0A=\0";
  auto entries = win::environmentEntries(block);
  ASSERT_EQ(entries, (std::vector<std::wstring>{L"=C:=C:\\dir", L"Path=C:\\x;C:\\y", L"A="}));
  EXPECT_EQ(win::environmentName(entries[0]), L"=C:");
  EXPECT_EQ(win::environmentName(entries[1]), L"Path");
  EXPECT_EQ(win::environmentName(entries[2]), L"A");
  EXPECT_TRUE(win::environmentEntries(nullptr).empty());
}

TEST(WinMath, EnvironmentEntriesMustNameSomething) {
  EXPECT_TRUE(win::checkEnvironmentEntries({"A=1", "B=", "C==x"}));
  for (const char* bad : {"JUSTANAME", "=value"}) {
    auto r = win::checkEnvironmentEntries({"A=1", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().find(bad), std::string::npos) << r.error();
  }
  EXPECT_FALSE(win::checkEnvironmentEntries({std::string("A=1\0B=2", 7)}));
}

namespace {

// Each entry NUL-terminated, and the block closed by one more NUL.
std::wstring block(const std::vector<std::wstring>& entries) {
  std::wstring out;
  for (const auto& e : entries) out += e + L'\0';
  return out + L'\0';
}

}  // namespace

TEST(WinMath, EnvironmentBlockOverridesWithoutCaseAndSorts) {
  std::vector<std::wstring> inherited = {L"Path=C:\\x", L"=C:=C:\\dir", L"TEMP=t", L"b=1",
                                         L"Keep=k"};
  std::vector<std::wstring> extra = {L"PATH=new", L"a=1", L"A=2=two", L"temp=mine"};
  EXPECT_EQ(win::environmentBlock(inherited, extra),
            block({L"=C:=C:\\dir", L"A=2=two", L"b=1", L"Keep=k", L"PATH=new", L"temp=mine"}));
}

TEST(WinMath, EmptyEnvironmentBlockHasItsTwoNuls) {
  EXPECT_EQ(win::environmentBlock({}, {}), std::wstring(2, L'\0'));
  EXPECT_EQ(win::environmentBlock({}, {L"X=1"}), block({L"X=1"}));
}
