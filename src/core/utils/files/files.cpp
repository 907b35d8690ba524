/*
 * Lists files by pattern, orders them by age, fingerprints them by their first line, and reads and
 * writes small files whole. A listing splits its path at commas, expands each part through
 * expandPattern, filters the matches by name and kind, and leaves out those whose identity is one
 * of the agent's own files. Its overloads all end in the one taking both a directory and a
 * ScanCache, so listings that share a cache share what was read from the file system. Writing goes
 * through a temporary file and a rename in the target's own directory.
 */
#include "core/utils/files/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/logs/loggers.h"
#include "core/utils/files/dirs.h"
#include "core/utils/files/glob.h"
#include "platform/crypto.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::utils {
namespace {

namespace fs = std::filesystem;

// Where the preferred separator is '\', both characters separate; where it is '/', a '\' is an
// ordinary character of a name.
bool isSeparator(char c) {
  return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

// Spelled out rather than left to isspace, so the fingerprint does not change with the locale or
// with bytes above 127.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::size_t kReadChunk = 64 * 1024;
// White space after text is kept in memory up to this size; a longer run is read again from the
// file once text follows it, so no input makes the fingerprint hold more than a few chunks.
constexpr std::size_t kHeldBlankMax = 64 * 1024;

// Feeds the white-space run [at, at + len) of `in` to `md5` and puts the read position back at
// `resumeAt`. False when the bytes cannot be read or are no longer white space (the file changed
// under us).
bool digestBlankRunAgain(std::istream& in, std::uint64_t at, std::uint64_t len,
                         std::uint64_t resumeAt, platform::Md5Stream& md5) {
  std::vector<char> buf(kReadChunk);
  // Reading the last chunk of a file leaves the fail bit set, and seekg does nothing while it is
  // set.
  in.clear();
  if (!in.seekg(static_cast<std::streamoff>(at))) return false;
  while (len > 0) {
    // A run of 100000 bytes is read as 65536 and then 34464, so the buffer never grows with the
    // run.
    in.read(buf.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(len, buf.size())));
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0 || !std::all_of(buf.begin(), buf.begin() + got, isBlank)) return false;
    md5.update({buf.data(), got});
    len -= got;
  }
  // The run may end where the file does, so the state is cleared again before the jump back to
  // where the caller's next chunk begins.
  in.clear();
  return static_cast<bool>(in.seekg(static_cast<std::streamoff>(resumeAt)));
}

}  // namespace

// Gathers identities rather than paths. Files that are missing or give no identity are left out,
// so a partial installation is no error.
std::vector<platform::StateOS> agentOwnFiles(const std::string& agentDir) {
  std::vector<platform::StateOS> own;
  // With an empty directory the names below would turn into paths at the root, such as
  // "/conf.json".
  if (agentDir.empty()) return own;
  static constexpr const char* NAMES[] = {"conf.json",       "conf_kymo.json",
                                          "conf_mavro.json", "conf_assistant.json",
                                          "logs_config.xml", "../plugins/conf.json"};
  for (const char* name : NAMES) {
    if (auto id = platform::fileIdentity(agentDir + "/" + name)) own.push_back(*id);
  }
  std::error_code ec;
  // When ".tmp" cannot be opened, the error code form yields an end iterator and the loop body
  // does not run.
  for (const auto& entry :
       std::filesystem::directory_iterator(platform::fsPath(agentDir + "/.tmp"), ec)) {
    if (auto id = platform::fileIdentity(platform::utf8Path(entry.path()))) own.push_back(*id);
  }
  return own;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and an empty string gives one empty part.
// The extra step at i == s.size() emits the last part, which has no comma after it.
std::vector<std::string> splitAtComma(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The reference stays valid while other folders are added, because unordered_map does not move its
// elements when it grows. The other two lookups rely on the same rule, and the listing holds such
// references across further calls.
const std::vector<std::string>& ScanCache::folderNames(const std::string& dir) {
  auto it = folders_.find(dir);
  if (it == folders_.end()) it = folders_.emplace(dir, readFolderNames(dir)).first;
  return it->second;
}

// A failed look is stored as well, so within one pass a path that could not be examined stays that
// way even if the file appears meanwhile.
const std::expected<platform::FileSighting, std::error_code>& ScanCache::sighting(
    const std::string& path) {
  auto it = seen_.find(path);
  if (it == seen_.end()) it = seen_.emplace(path, platform::fileSighting(path)).first;
  return it->second;
}

const std::vector<platform::StateOS>& ScanCache::ownFiles(const std::string& agentDir) {
  auto it = own_.find(agentDir);
  if (it == own_.end()) it = own_.emplace(agentDir, agentOwnFiles(agentDir)).first;
  return it->second;
}

// The cache lives for this call only, so each call sees the file system afresh.
FileListing GetAllFilesFromDirectoryPath(const std::string& path) {
  ScanCache once;
  return GetAllFilesFromDirectoryPath(path, once);
}

FileListing GetAllFilesFromDirectoryPath(const std::string& path, ScanCache& cache) {
  // The agent's directory does not move while it runs.
  static const std::string agentDir = GetCurrentDirectory();
  return GetAllFilesFromDirectoryPath(path, agentDir, cache);
}

FileListing GetAllFilesFromDirectoryPath(const std::string& path, const std::string& agentDir) {
  ScanCache once;
  return GetAllFilesFromDirectoryPath(path, agentDir, once);
}

// Does the work for the other overloads. Results follow the order of the patterns, and a file
// matched by two patterns is listed twice, since nothing removes duplicates here.
FileListing GetAllFilesFromDirectoryPath(const std::string& path, const std::string& agentDir,
                                         ScanCache& cache) {
  FileListing out;
  // Compared by identity, so no other name of them (a link, "..", letter case) gets them listed.
  const std::vector<platform::StateOS>& own = cache.ownFiles(agentDir);
  std::vector<std::string> patterns = splitAtComma(path);
  logs::mavroLogger().debug("Paths: [{}]", fmt::join(patterns, " "));
  const FolderNames names = [&cache](const std::string& dir) -> const std::vector<std::string>& {
    return cache.folderNames(dir);
  };
  for (const std::string& pattern : patterns) {
    auto matches =
        expandPattern(platform::utf8Path(platform::fsPath(pattern).make_preferred()), names);
    if (!matches) {
      out.err = matches.error();
      return out;
    }
    // Tested before the filters below: a pattern that matches only "old.gz" adds no file but is
    // not an error, while one that matches nothing ends the listing.
    if (matches->empty()) {
      out.err = logdErrors().NoMatchedFileFound;
      return out;
    }
    for (std::string& m : *matches) {
      // The name tests need no file access, so they come before the sighting.
      if (!isNotCompressedFile(m) || !isNotTempFile(m)) continue;
      // Only regular files are read: a FIFO, a device or a folder that matches is passed over.
      const auto& seen = cache.sighting(m);
      if (!seen || !seen->status.regular) continue;
      if (seen->identity && std::find(own.begin(), own.end(), *seen->identity) != own.end()) {
        logs::mavroLogger().debug("The file [{}] is the agent's own and is never collected.", m);
        continue;
      }
      // Both vectors grow together to keep their indexes equal. `m` is moved from in the next
      // line, so nothing may use it after that.
      out.sightings.push_back(*seen);
      out.files.push_back(std::move(m));
    }
  }
  return out;
}

// Each time is read once, before sorting. Asking for it inside the comparison could give different
// answers for a file being written, and std::stable_sort needs a consistent order.
std::vector<std::string> FileListSortTimeAsc(const std::vector<std::string>& fileStrArr) {
  if (fileStrArr.size() < 2) return fileStrArr;
  struct Entry {
    std::optional<std::int64_t> mtime;
    const std::string* path;
  };
  std::vector<Entry> entries;
  entries.reserve(fileStrArr.size());
  for (const auto& p : fileStrArr) entries.push_back({platform::modificationTimeNs(p), &p});
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // An entry without a time sorts before one with a time, and two without are equal, so the
    // stable sort keeps their order. Past this line both times are present and can be
    // dereferenced.
    if (!a.mtime || !b.mtime) return !a.mtime && b.mtime;
    return *a.mtime < *b.mtime;
  });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(*e.path);
  return out;
}

// A plain substring search, so "app.tar.1" is refused, and so is "/data/x.gz.d/app.log" because of
// its folder.
bool isNotCompressedFile(std::string_view file) {
  for (std::string_view ext : {".zip", ".tar", ".gz", ".rar"}) {
    if (file.find(ext) != std::string_view::npos) return false;
  }
  return true;
}

// Only the last element counts: "/var/.cache/app.log" passes, while "/var/.cache/" is refused once
// its trailing separator is removed.
bool isNotTempFile(std::string_view file) {
  while (!file.empty() && isSeparator(file.back())) file.remove_suffix(1);
  std::size_t i = file.size();
  while (i > 0 && !isSeparator(file[i - 1])) --i;
  // rfind with position 0 can match only at the start, which makes it a "begins with" test.
  return file.substr(i).rfind('.', 0) != 0;
}

// A path that is missing or cannot be examined gives false for either value of the flag, so false
// does not mean the opposite kind. With the flag off, anything that exists and is no directory
// qualifies, devices and FIFOs included.
bool IsFileOrDir(const std::string& fileName, bool decideDirBool) {
  std::error_code ec;
  fs::file_status st = fs::status(platform::fsPath(fileName), ec);
  if (ec || !fs::exists(st)) return false;
  return fs::is_directory(st) == decideDirBool;
}

bool IsRegularFile(const std::string& path) {
  auto st = platform::fileStatus(path);
  return st && st->regular;
}

bool IsFileExist(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(platform::fsPath(path), ec);
  return !ec && fs::exists(st);
}

Result<void> CreateDir(const std::string& dir) {
  if (IsFileExist(dir)) return {};
  std::error_code ec;
  // Makes one level only, so the parent must exist. If another process creates the directory after
  // the check above, this call reports no error.
  fs::create_directory(platform::fsPath(dir), ec);
  if (ec) {
    std::string err = fmt::format("mkdir {}: {}", dir, ec.message());
    logs::kymoLogger().warn("Create agent tmp dir failed, err:{}", err);
    return fail(err);
  }
  return {};
}

// Streams the line in chunks and digests white space only once text follows it. For "  a  b \r\n"
// the leading blanks are skipped, the two between "a" and "b" are held and then digested, and the
// final " \r" is held and dropped, so the digest is that of "a  b".
std::string GetFileFingerPrint(const std::string& filePath) {
  auto opened = platform::openForReading(filePath);
  if (!opened) {
    logs::mavroLogger().error("Calculate file fingerprint, can't open the file:{}", filePath);
    return {};
  }
  std::istream& in = **opened;

  platform::Md5Stream md5;
  std::vector<char> buf(kReadChunk);
  bool sawText = false;
  std::string held;  // the white space since the last text byte, while it fits
  // `heldAt` and `chunkAt` are offsets from the start of the file; `heldLen` counts the whole run,
  // even after `held` has been given up.
  std::uint64_t heldAt = 0;
  std::uint64_t heldLen = 0;
  std::uint64_t chunkAt = 0;

  // Digests the held run before the text that follows it. False means the run could not be read
  // again, and the fingerprint is then abandoned.
  auto releaseHeld = [&](std::uint64_t resumeAt) {
    if (heldLen == 0) return true;
    // Equal sizes mean that `held` still has the whole run. Once it was emptied, the sizes differ
    // and the bytes must come from the file.
    if (held.size() == heldLen) {
      md5.update(held);
    } else if (!digestBlankRunAgain(in, heldAt, heldLen, resumeAt, md5)) {
      return false;
    }
    held.clear();
    heldLen = 0;
    return true;
  };

  for (bool lineEnded = false; !lineEnded;) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    for (std::size_t i = 0; i < n;) {
      char c = buf[i];
      // Checked before isBlank, which also accepts '\n' and would carry the line on into the next
      // one.
      if (c == '\n') {
        lineEnded = true;
        break;
      }
      if (isBlank(c)) {
        if (sawText) {
          if (heldLen == 0) heldAt = chunkAt + i;
          if (held.size() == heldLen) {
            if (held.size() < kHeldBlankMax) {
              held.push_back(c);
            } else {
              // Swapping with an empty string gives the memory back, which clear() need not do.
              // From here the size stays 0 while `heldLen` grows, so no later byte of this run is
              // stored.
              std::string().swap(held);
            }
          }
          ++heldLen;
        }
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < n && buf[j] != '\n' && !isBlank(buf[j])) ++j;
      // The rest of the current chunk is still in `buf`, so reading must resume after the chunk,
      // at chunkAt + n, and not after the run.
      if (!releaseHeld(chunkAt + n)) return {};
      md5.update({buf.data() + i, j - i});
      sawText = true;
      i = j;
    }
    chunkAt += n;
  }
  // White space still held here was trailing and is left out on purpose.
  if (in.bad() || !sawText) return {};
  return platform::toHex(md5.finish());
}

Result<void> WriteFileAtomic(const std::string& path, std::string_view content, unsigned perm) {
  fs::path target = platform::fsPath(path);
  std::string name = platform::utf8Path(target.filename());
  // A path ending in a separator, such as "dir/", has no file name.
  if (name.empty()) return fail(fmt::format("write {}: not a file path", path));
  fs::path dir = target.parent_path();

  // A name of our own per attempt: two writers of the same target never share a temporary file,
  // and a leftover from a crashed run is stepped over. The leading dot keeps it out of listings.
  static std::atomic<std::uint64_t> counter{0};
  std::string tmp;
  std::optional<platform::WritableFile> file;
  for (int attempt = 0; attempt < 100 && !file; ++attempt) {
    // For the target "info" and process 1234 a first name would be ".info.tmp1234.0". It lies in
    // the target's directory because a rename replaces a file in one step only within one file
    // system.
    tmp = platform::utf8Path(dir / platform::fsPath(fmt::format(".{}.tmp{}.{}", name,
                                                                platform::processId(), counter++)));
    auto opened = platform::WritableFile::open(tmp, platform::OpenMode::CreateNew, perm);
    if (opened) {
      file.emplace(std::move(*opened));
    } else if (opened.error() != std::errc::file_exists) {
      // Only a name already taken is worth another attempt; an error such as a missing directory
      // would come back for each name.
      return fail(fmt::format("create {}: {}", tmp, opened.error().message()));
    }
  }
  if (!file) return fail(fmt::format("create a temporary file beside {}: names exhausted", path));

  auto abandon = [&](const char* step, std::error_code ec) {
    // Closed before removal, since Windows may refuse to delete an open file. After a failed close
    // or rename this is a second close, which WritableFile has to tolerate.
    file->close();
    std::error_code ignored;
    fs::remove(platform::fsPath(tmp), ignored);
    return fail(fmt::format("{} {}: {}", step, tmp, ec.message()));
  };
  if (auto ec = file->writeAll(content)) return abandon("write", ec);
  // The data must reach the disk before the rename does, or a power cut could leave the target's
  // name on an incomplete file.
  if (auto ec = file->sync()) return abandon("sync", ec);
  if (auto ec = file->close()) return abandon("close", ec);
  if (auto ec = platform::replaceFile(tmp, path)) return abandon("rename", ec);
  // The content is in place; syncing the directory only makes the rename survive a power cut.
  platform::syncDirectory(dir.empty() ? std::string(".") : platform::utf8Path(dir));
  return {};
}

// Creates `dir` and its missing parents; those it creates get 0750 (less what the platform
// cannot express).
Result<void> CreateDirChain(const std::string& dir) {
  std::error_code ec;
  // Collected before anything is created, because afterwards new directories look like old ones.
  // For "/a/b/c" with only "/a" present it holds "/a/b/c" and "/a/b", and "/a" keeps its
  // permissions.
  std::vector<fs::path> missing;
  for (fs::path p = platform::fsPath(dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // A root is its own parent, so without this stop a root that does not exist would loop
    // forever.
    if (p == p.parent_path()) break;
  }
  fs::create_directories(platform::fsPath(dir), ec);
  if (ec) return fail(fmt::format("mkdir {}: {}", dir, ec.message()));
  for (const fs::path& p : missing) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                    fs::perm_options::replace, ec);
  }
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) {
    return fail(fmt::format("open {}: {}", path,
                            std::error_code(errno, std::generic_category()).message()));
  }
  std::string text;
  try {
    char buf[64 * 1024];
    // The last block is usually short and sets the fail bit, so gcount decides whether there are
    // still bytes to append.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      text.append(buf, static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return fail(fmt::format("read {}: input/output error", path));
  } catch (const std::exception& e) {
    // No memory for the text is one more way the file cannot be read.
    return fail(fmt::format("read {}: {}", path, e.what()));
  }
  return text;
}

}  // namespace agent::utils
