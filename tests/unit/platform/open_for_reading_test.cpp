/*
 * Checks openForReading() on real files in a temporary directory: a successful open gives a stream
 * that can be read and positioned, and a failed one gives an error code that tells a wrong kind of
 * file from a missing one. An open stream must also survive its file being renamed and then
 * deleted.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <string>

#include "platform/files.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using agent::platform::openForReading;

namespace {

// Reads from the current position to the end, unformatted, so that white space and line ends are
// kept.
std::string rest(std::istream& in) {
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OpenForReading, ReadsAndSeeksARegularFile) {
  testsupport::TempDir dir("open");
  const std::string path = dir.write("a.log", "first\nsecond\n");
  auto in = openForReading(path);
  ASSERT_TRUE(in.has_value()) << in.error().message();
  // Offset 6 is just past "first\n", the start of the second line.
  ASSERT_TRUE((*in)->seekg(6));
  EXPECT_EQ(rest(**in), "second\n");
}

// An application rotates or deletes its log whenever it likes: a reader must not stand in its
// way (on Windows that takes delete sharing on the reader's handle).
TEST(OpenForReading, TheFileCanBeRenamedAndDeletedWhileItIsRead) {
  testsupport::TempDir dir("open");
  const std::string path = dir.write("app.log", "line\n");
  auto in = openForReading(path);
  ASSERT_TRUE(in.has_value()) << in.error().message();

  std::error_code ec;
  fs::rename(agent::platform::fsPath(path), dir.path() / "app.log.1", ec);
  EXPECT_FALSE(ec) << "rename while read: " << ec.message();
  EXPECT_EQ(rest(**in), "line\n") << "the open handle still reads the renamed file";

  fs::remove(dir.path() / "app.log.1", ec);
  EXPECT_FALSE(ec) << "delete while read: " << ec.message();
}

TEST(OpenForReading, RefusesWhatIsNotARegularFileAndReportsWhatIsMissing) {
  testsupport::TempDir dir("open");
  fs::create_directories(dir.path() / "folder.log");
  auto folder = openForReading(dir.file("folder.log"));
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), agent::platform::notRegularFile());
  EXPECT_EQ(folder.error().message(), "not a regular file");

  auto missing = openForReading(dir.file("missing.log"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error(), agent::platform::notRegularFile());
  // Comparing with std::errc goes through the portable error condition, so it holds whichever
  // native code the system reports.
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
