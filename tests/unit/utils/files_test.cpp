/*
 * Checks the helpers that list, filter, sort and create paths, using real files in a temporary
 * folder of the test's own wherever the disk is involved. A listing takes glob patterns joined by
 * commas, expands them from left to right and appends what each one matches after filtering. The
 * first pattern that fails ends the work, and the result then carries both the files found so far
 * and the error. The name filters and the sort by age are also checked directly.
 */
#include "core/utils/files/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/logs/loggers.h"
#include "core/utils/text/errors.h"
#include "unit/utils/file_test_helpers.h"

namespace fs = std::filesystem;
using agent::testing_files::LogCapture;
using agent::testing_files::TempDir;
using agent::utils::FileListing;
using agent::utils::logdErrors;

namespace {

// ---- listing ----

using Listing = TempDir;

TEST_F(Listing, KeepsPlainFilesInLexicalOrderAndDropsCompressedDotFilesAndDirectories) {
  // "a.zipped.log" is dropped although it is no archive, because ".zip" is looked for anywhere in
  // the path and not just at its end.
  for (const char* f : {"b.log", "a.log", "C.log", "a.log.gz", ".a.log", "a.zipped.log", "old.rar",
                        "x.tar/c.log", "y/c.log"}) {
    write(f);
  }
  mkdir("d.log");  // a directory the pattern matches

  // A star does not cross a folder separator, so x.tar and y match as directories and are dropped
  // together with d.log.
  FileListing top = agent::utils::GetAllFilesFromDirectoryPath(path("*"));
  EXPECT_FALSE(top.err.has_value());
  // The order is by byte value, which puts the capital C before the small letters.
  EXPECT_EQ(top.files, (std::vector<std::string>{path("C.log"), path("a.log"), path("b.log")}));

  FileListing nested = agent::utils::GetAllFilesFromDirectoryPath(path("*/*.log"));
  EXPECT_FALSE(nested.err.has_value());
  EXPECT_EQ(nested.files, std::vector<std::string>{path("y/c.log")})
      << "x.tar/c.log lies inside a directory whose name holds .tar";
}

TEST_F(Listing, PatternsAreExpandedInOrderAndConcatenated) {
  write("one/b.txt");
  write("one/a.txt");
  write("two/z.log");
  write("lit.cfg");
  // The order of the patterns outranks the order of names: two/z.log comes before one/a.txt, and
  // sorting happens within one pattern. A path without wildcards is a pattern that matches itself.
  FileListing l = agent::utils::GetAllFilesFromDirectoryPath(
      path("two/*.log") + "," + path("one/?.txt") + "," + path("lit.cfg"));
  EXPECT_FALSE(l.err.has_value());
  EXPECT_EQ(l.files, (std::vector<std::string>{path("two/z.log"), path("one/a.txt"),
                                               path("one/b.txt"), path("lit.cfg")}));
}

TEST_F(Listing, StopsAtFirstPatternMatchingNothing) {
  write("logs/readme.md");
  write("other/a.txt");

  // The first pattern matches nothing: nothing is listed even though the second would match.
  FileListing first =
      agent::utils::GetAllFilesFromDirectoryPath(path("logs/*.log") + "," + path("other/*.txt"));
  // Fatal on purpose: the next line dereferences the optional error.
  ASSERT_TRUE(first.err.has_value());
  EXPECT_TRUE(*first.err == logdErrors().NoMatchedFileFound);
  EXPECT_TRUE(first.files.empty());

  // Files of the patterns before the empty one are kept; the ones after are not examined.
  FileListing later = agent::utils::GetAllFilesFromDirectoryPath(
      path("other/*.txt") + "," + path("logs/*.log") + "," + path("logs/*.md"));
  ASSERT_TRUE(later.err.has_value());
  EXPECT_TRUE(*later.err == logdErrors().NoMatchedFileFound);
  EXPECT_EQ(later.files, std::vector<std::string>{path("other/a.txt")});

  // Empty text, a plain path that does not exist and a pattern inside a missing folder all end in
  // the same error; a missing folder has none of its own.
  for (std::string empty : {std::string(), path("missing.log"), path("nodir/*.log")}) {
    FileListing l = agent::utils::GetAllFilesFromDirectoryPath(empty);
    ASSERT_TRUE(l.err.has_value()) << empty;
    EXPECT_TRUE(*l.err == logdErrors().NoMatchedFileFound) << empty;
  }
}

TEST_F(Listing, MatchesOnlyDirectoriesOrFilteredFilesIsNotAnError) {
  // Something matched, so the pattern is not "unmatched", even if every match is filtered out.
  mkdir("only.log");
  write("a.log.gz");
  // The pattern matches the directory only.log and the file a.log.gz, and both are filtered out.
  // An empty list therefore can come without an error.
  FileListing l = agent::utils::GetAllFilesFromDirectoryPath(path("*.log*"));
  EXPECT_FALSE(l.err.has_value());
  EXPECT_TRUE(l.files.empty());
}

TEST_F(Listing, MalformedPatternStopsWithItsError) {
  write("a.log");
  // The second pattern never closes its bracket. The first has already delivered a.log, and the
  // third must not run, or a.log would be listed twice.
  FileListing l = agent::utils::GetAllFilesFromDirectoryPath(path("*.log") + "," + path("[a.log") +
                                                             "," + path("*.log"));
  ASSERT_TRUE(l.err.has_value());
  EXPECT_FALSE(*l.err == logdErrors().NoMatchedFileFound);
  EXPECT_NE(l.err->message().find("malformed"), std::string::npos) << l.err->message();
  EXPECT_EQ(l.files, std::vector<std::string>{path("a.log")});

  // Malformed is reported even where no directory exists to read.
  FileListing nowhere = agent::utils::GetAllFilesFromDirectoryPath(path("nodir/[x"));
  ASSERT_TRUE(nowhere.err.has_value());
  EXPECT_FALSE(*nowhere.err == logdErrors().NoMatchedFileFound);
}

TEST_F(Listing, WildcardDirectoriesExpandInOrderAndRelativePatternsStayRelative) {
  write("b/x.log");
  write("a/x.log");
  write("c/other.log");
  // The folder c also matches the question mark but holds no x.log. That is no error as long as
  // the pattern as a whole matches something.
  EXPECT_EQ(agent::utils::GetAllFilesFromDirectoryPath(path("?/x.log")).files,
            (std::vector<std::string>{path("a/x.log"), path("b/x.log")}));

  // The working directory belongs to the whole process, so it is put back before the checks and a
  // failed one cannot leave later tests in the wrong folder.
  fs::path before = fs::current_path();
  fs::current_path(root_);
  FileListing rel = agent::utils::GetAllFilesFromDirectoryPath("*/x.log");
  FileListing top = agent::utils::GetAllFilesFromDirectoryPath("[ab]");
  fs::current_path(before);
  EXPECT_EQ(rel.files, (std::vector<std::string>{fs::path("a/x.log").make_preferred().string(),
                                                 fs::path("b/x.log").make_preferred().string()}));
  EXPECT_TRUE(top.files.empty()) << "a and b are directories";
  EXPECT_FALSE(top.err.has_value());
}

TEST_F(Listing, LogsThePatternsAtDebugLevel) {
  LogCapture cap(agent::logs::mavroLogger());
  // Neither path exists, which does not matter here: the patterns are logged even though the
  // listing finds nothing.
  agent::utils::GetAllFilesFromDirectoryPath(path("a") + "," + path("b"));
  EXPECT_TRUE(cap.has(spdlog::level::debug, "Paths: [" + path("a") + " " + path("b") + "]"))
      << cap.dump();
}

// The two filters look at different parts of a path. Compression is judged by a dotted ending
// found anywhere, so "x.zip/a.log" fails while a file named just "gz" passes. The temporary check
// looks at the last component, so a hidden parent folder is fine, and a trailing slash does not
// hide ".cache".
TEST(FileFilters, CompressedAndTempNames) {
  struct {
    const char* path;
    bool notCompressed;
    bool notTemp;
  } cases[] = {
      {"/var/log/a.log", true, true},
      {"/var/log/a.log.gz", false, true},
      {"/var/log/a.tar.bz2", false, true},
      {"/var/log/x.zip/a.log", false, true},
      {"/var/log/a.rar", false, true},
      {"/var/log/.a.log", true, false},
      {".a", true, false},
      {"/var/.hidden/a.log", true, true},
      {"/var/log/gz", true, true},
      {"/var/log/.cache/", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent::utils::isNotCompressedFile(c.path), c.notCompressed) << c.path;
    EXPECT_EQ(agent::utils::isNotTempFile(c.path), c.notTemp) << c.path;
  }
}

// ---- sorting ----

using SortByAge = TempDir;

TEST_F(SortByAge, OrdersByNanosecondModificationTimeWithVanishedFilesFirst) {
  // An hour in the past, so the times set below lie clear of those the files got when they were
  // written.
  auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::string a = write("a"), b = write("b"), c = write("c"), d = write("d");
  fs::last_write_time(a, base + std::chrono::nanoseconds(2));
  fs::last_write_time(b, base);
  fs::last_write_time(c, base + std::chrono::nanoseconds(1));
  fs::last_write_time(d, base + std::chrono::seconds(5));
  // Read back from the disk, because a coarser file system would round the times and make the
  // expected order meaningless.
  if (fs::last_write_time(a) - fs::last_write_time(c) != std::chrono::nanoseconds(1)) {
    GTEST_SKIP() << "this file system does not keep nanoseconds";
  }
  // These are never created, so there is no modification time to read for them.
  std::string gone1 = path("gone1"), gone2 = path("gone2");

  // The vanished files come first and keep their input order, gone2 before gone1. The others
  // follow by offset from base: b at 0, c at 1 ns, a at 2 ns and d at 5 s.
  EXPECT_EQ(agent::utils::FileListSortTimeAsc({d, gone2, a, c, gone1, b}),
            (std::vector<std::string>{gone2, gone1, b, c, a, d}));
  EXPECT_EQ(agent::utils::FileListSortTimeAsc({gone1}), std::vector<std::string>{gone1});
  EXPECT_TRUE(agent::utils::FileListSortTimeAsc({}).empty());
}

// ---- existence and directories ----

using FileChecks = TempDir;

TEST_F(FileChecks, FileOrDirAndExistence) {
  std::string file = write("f");
  std::string dir = mkdir("d");
  std::string missing = path("missing");
  // The second argument selects what is asked: true for a directory, false for a file. A missing
  // path answers false to both, so a false alone does not mean the other kind.
  EXPECT_TRUE(agent::utils::IsFileOrDir(file, false));
  EXPECT_FALSE(agent::utils::IsFileOrDir(file, true));
  EXPECT_TRUE(agent::utils::IsFileOrDir(dir, true));
  EXPECT_FALSE(agent::utils::IsFileOrDir(dir, false));
  EXPECT_FALSE(agent::utils::IsFileOrDir(missing, true));
  EXPECT_FALSE(agent::utils::IsFileOrDir(missing, false));
  EXPECT_TRUE(agent::utils::IsFileExist(file));
  EXPECT_TRUE(agent::utils::IsFileExist(dir));
  EXPECT_FALSE(agent::utils::IsFileExist(missing));
  // Looking below a plain file fails in another way than a missing name does, and it still has to
  // count as absent.
  EXPECT_FALSE(agent::utils::IsFileExist(file + "/below"));
}

TEST_F(FileChecks, CreateDirMakesOneLevelAndLeavesExistingPathsAlone) {
  LogCapture cap(agent::logs::kymoLogger());
  std::string tmp = path(".tmp");
  EXPECT_TRUE(agent::utils::CreateDir(tmp).has_value());
  EXPECT_TRUE(fs::is_directory(tmp));
  // This file would be lost if the second call removed and remade the folder.
  write(".tmp/keep", "kept");
  EXPECT_TRUE(agent::utils::CreateDir(tmp).has_value());
  EXPECT_EQ(readAll(path(".tmp/keep")), "kept");

  std::string file = write("plain");
  // Success means that something exists at the path, not that it is a directory.
  EXPECT_TRUE(agent::utils::CreateDir(file).has_value()) << "an existing path is left alone";
  EXPECT_TRUE(fs::is_regular_file(file));

  std::string deep = path("no/such/dir");
  auto r = agent::utils::CreateDir(deep);
  ASSERT_FALSE(r.has_value());
  // The first missing parent must not appear either, so a failed call leaves no partial chain of
  // folders.
  EXPECT_FALSE(fs::exists(path("no")));
  EXPECT_TRUE(
      cap.has(spdlog::level::warn, "Create agent tmp dir failed, err:" + r.error().message()))
      << cap.dump();
}

}  // namespace
