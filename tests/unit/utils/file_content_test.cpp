// Fingerprints and file writing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/logs/loggers.h"
#include "core/utils/files/files.h"
#include "platform/build_info.h"
#include "platform/crypto.h"
#include "unit/utils/file_test_helpers.h"

namespace fs = std::filesystem;
using agent::testing_files::LogCapture;
using agent::testing_files::TempDir;

namespace {

// ---- fingerprints ----

using Fingerprint = TempDir;

std::string md5Hex(std::string_view s) {
  return agent::platform::toHex(agent::platform::md5(s));
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("hello world"), "5eb63bbbe01eeed093cb22bb8f5acdc3");
  // The explicit length is needed: without it the string would end at its leading zero byte and
  // the digest would be that of empty input.
  EXPECT_EQ(md5Hex(std::string("\0\xff", 2)), "d07d34efac6328007ad67c7e0a985e00");
}

TEST_F(Fingerprint, DigestsTheTrimmedFirstLine) {
  // Repeats five kinds of white space up to 100000 characters. A newline is not among them, so the
  // whole run stays within the first line.
  const std::string ws100k = [] {
    std::string s;
    for (int i = 0; i < 100000; ++i) s += " \t\r\v\f"[i % 5];
    return s;
  }();
  // The text is cut at the first newline and then stripped at both ends, while white space inside
  // it counts: "a  \t b" keeps its middle. A blank first line ends the search, so "\n\nhello\n"
  // has no fingerprint although text follows.
  struct {
    std::string content;
    std::string trimmedFirstLine;  // empty: no fingerprint
  } cases[] = {
      {"hello world\nsecond\n", "hello world"},
      {" \t hello world \t\r\nother", "hello world"},
      {"no newline at all  ", "no newline at all"},
      {"a  \t b\n", "a  \t b"},
      {"\n\nhello\n", ""},
      {"   \t \r\nhello\n", ""},
      {"", ""},
      {"  \t  ", ""},
      // white-space runs longer than what is kept in memory, inside and after the text
      {"x" + ws100k + "y" + ws100k + "\nz", "x" + ws100k + "y"},
      {ws100k + "x" + ws100k + ws100k + "y" + ws100k, "x" + ws100k + ws100k + "y"},
      {"x" + ws100k + ws100k + "\n", "x"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The counter moves on here, so the message below uses i - 1 for the current case.
    std::string f = write("f" + std::to_string(i++), c.content);
    // A blank line is expected to give an empty string, not the MD5 of empty input, which is a
    // digest of its own.
    std::string want = c.trimmedFirstLine.empty() ? "" : md5Hex(c.trimmedFirstLine);
    EXPECT_EQ(agent::utils::GetFileFingerPrint(f), want) << "case " << i - 1;
  }
}

TEST_F(Fingerprint, UnreadableFileHasNoneAndIsLogged) {
  LogCapture cap(agent::logs::mavroLogger());
  std::string missing = path("missing.log");
  // A blank first line gives the same empty result, so the log is what tells an unreadable file
  // apart.
  EXPECT_EQ(agent::utils::GetFileFingerPrint(missing), "");
  EXPECT_TRUE(
      cap.has(spdlog::level::err, "Calculate file fingerprint, can't open the file:" + missing))
      << cap.dump();
}

// Returns the number from the first line that starts with key, or -1 when the file or the key is
// absent, as on systems without /proc. The key must include the colon: stol skips the blanks after
// it and stops before the unit.
long procStatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

TEST_F(Fingerprint, FiftyMegabyteFirstLineInBoundedMemory) {
  // Written and digested piece by piece so that the test itself never holds the line.
  constexpr std::size_t kPiece = 1 << 20;
  constexpr int kPieces = 50;
  std::string f = path("big.log");
  agent::platform::Md5Stream expected;
  {
    // The inner scope closes the stream, which flushes the last bytes before the file is read
    // back.
    std::ofstream out(f, std::ios::binary);
    out << "  \t";
    std::string piece(kPiece, 'a');
    for (int p = 0; p < kPieces; ++p) {
      // The letters shift by one from piece to piece, so swapping or losing a neighbouring piece
      // would change the digest.
      for (std::size_t k = 0; k < kPiece; ++k) piece[k] = static_cast<char>('a' + (k * 7 + p) % 26);
      // A white-space run longer than a read chunk, straddling piece boundaries.
      if (p % 10 == 3) std::fill(piece.end() - 100000, piece.end(), ' ');
      out.write(piece.data(), piece.size());
      // The digest covers the pieces alone, because the blanks written before and after them are
      // trimmed. The runs of spaces that end pieces 3, 13, 23, 33 and 43 do count, since letters
      // of the next piece follow them.
      expected.update(piece);
    }
    out << " \r\nsecond line\n";
  }
  std::string want = agent::platform::toHex(expected.finish());

  // Resetting the peak lets VmHWM show what the call itself needed.
  bool canMeasure = false;
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5" << std::flush;
    // Meaningful only after the flush, since a refused write shows up when the buffer is really
    // written.
    canMeasure = reset.good();
  }
  long rssBefore = procStatusKb("VmRSS:");
  std::string got = agent::utils::GetFileFingerPrint(f);
  long peak = procStatusKb("VmHWM:");
  EXPECT_EQ(got, want);
  // Where the peak cannot be reset or read, the memory limit is skipped and the digest check above
  // still stands.
  if (canMeasure && rssBefore > 0 && peak > 0) {
    // The values are in kB, so the limit is 8 MiB against a line of 50 MiB: holding the whole line
    // would exceed it.
    EXPECT_LT(peak - rssBefore, 8 * 1024) << "peak grew by " << peak - rssBefore << " kB";
  }
}

// ---- writing ----

using Writing = TempDir;

TEST_F(Writing, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  std::string f = path("record.json");
  ASSERT_TRUE(agent::utils::WriteFileAtomic(f, "[1]\n", 0644).has_value());
  EXPECT_EQ(readAll(f), "[1]\n");
  std::string big(3 << 20, 'r');
  ASSERT_TRUE(agent::utils::WriteFileAtomic(f, big, 0600).has_value());
  EXPECT_EQ(readAll(f), big);
  // Windows has no such bits; its owner-only ACL is checked in tests/unit/windows.
  if (!agent::platform::IsWindowsOs()) {
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << "the replacement carries the bits asked for";
  }
  // Much shorter than the 3 MiB before it, so overwriting in place without truncation would leave
  // the old tail behind.
  ASSERT_TRUE(agent::utils::WriteFileAtomic(f, "[]\n", 0600).has_value());
  EXPECT_EQ(readAll(f), "[]\n");

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"record.json"});
}

TEST_F(Writing, FailedAtomicWriteLeavesTargetAndCleansUp) {
  // The rename cannot replace a directory: the step fails after the temporary file was written.
  std::string target = mkdir("state.json");
  // The file inside makes the directory non-empty and shows afterwards that its content was not
  // touched.
  write("state.json/inside", "old");
  auto r = agent::utils::WriteFileAtomic(target, "new", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(readAll(path("state.json/inside")), "old");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"}) << "temporary file left behind";

  // Two more failures: a parent folder that does not exist, and a path that ends in a separator
  // and so names no file.
  EXPECT_FALSE(agent::utils::WriteFileAtomic(path("nodir/x"), "new", 0600).has_value());
  EXPECT_FALSE(agent::utils::WriteFileAtomic(path("") + "/", "new", 0600).has_value());
}

}  // namespace
