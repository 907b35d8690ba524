// The supervisor's log file: lines appended, the file renamed to ".1" before a line would take
// it past its size, so at most two files of about that size exist.
#include "korvane/rotating_log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace {

using testsupport::readText;

TEST(KorvaneRotatingLog, RotatesBeforeALineWouldPassTheSizeAndKeepsOneOldFile) {
  testsupport::TempDir dir("korvane-log");
  auto path = dir.path() / "logs" / "korvane.log";  // the folder is made on the first line
  agent::korvane::RotatingLog log(path, 30);
  log.line("line one 0123456789");  // 20 bytes with its line feed
  EXPECT_EQ(readText(path), "line one 0123456789\n");
  log.line("line two 0123456789");  // 40 > 30: the first file moves aside
  EXPECT_EQ(readText(path), "line two 0123456789\n");
  EXPECT_EQ(readText(path.string() + ".1"), "line one 0123456789\n");
  log.line("3");  // fits: 20 + 2 <= 30
  log.line("line four 012345678");
  EXPECT_EQ(readText(path), "line four 012345678\n");
  EXPECT_EQ(readText(path.string() + ".1"), "line two 0123456789\n3\n")
      << "the older .1 is replaced";
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".2"));
}

TEST(KorvaneRotatingLog, ALineLongerThanTheLimitIsStillWrittenWhole) {
  testsupport::TempDir dir("korvane-log");
  auto path = dir.path() / "korvane.log";
  agent::korvane::RotatingLog log(path, 8);
  log.line("a line far longer than eight bytes");
  EXPECT_EQ(readText(path), "a line far longer than eight bytes\n");
}

}  // namespace
