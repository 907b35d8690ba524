/*
 * Creates directories and writes, replaces and reads files, returning failures as a utils::Result
 * whose message names the operation and the path. writeFileAtomic() builds on writeFile(), so the
 * content is complete and closed under tmpPath before the rename. FilePtr closes the handle on
 * early returns, and errnoText() reads the current errno, so it must directly follow the call that
 * failed.
 */
#include "core/upgrade/tmp_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/logs/loggers.h"

namespace agent::upgrade {
namespace {

namespace fs = std::filesystem;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

std::string errnoText(const char* op, const std::string& path) {
  return std::string(op) + " " + path + ": " + std::strerror(errno);
}

}  // namespace

utils::Result<void> createDir(const std::string& dir) {
  std::error_code ec;
  if (fs::exists(fs::status(dir, ec)) && !ec) return {};  // anything already there stays
  // create_directory also returns false, without an error, when the directory already exists, so
  // only ec marks a failure.
  if (!fs::create_directory(dir, ec) && ec) {
    std::string message = "mkdir " + dir + ": " + ec.message();
    logs::kymoLogger().warn("Create agent tmp dir failed, err:{}", message);
    return utils::fail(std::move(message));
  }
  return {};
}

utils::Result<void> writeFile(const std::string& path, std::string_view content, fs::perms perms) {
  errno = 0;
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) return utils::fail(errnoText("open", path));
  // Set before any byte is written, also on a file that existed with other bits.
  std::error_code ec;
  fs::permissions(path, perms, fs::perm_options::replace, ec);
  if (ec) return utils::fail("chmod " + path + ": " + ec.message());
  if (!content.empty() && std::fwrite(content.data(), 1, content.size(), f.get()) != content.size())
    return utils::fail(errnoText("write", path));
  if (std::fflush(f.get()) != 0) return utils::fail(errnoText("write", path));
  // release() gives up ownership first, so FileCloser does not close the handle a second time. The
  // close is checked because it can still report a write error.
  if (std::fclose(f.release()) != 0) return utils::fail(errnoText("close", path));
  return {};
}

utils::Result<void> writeFileAtomic(const std::string& path, const std::string& tmpPath,
                                    std::string_view content, fs::perms perms) {
  if (auto w = writeFile(tmpPath, content, perms); !w) {
    std::error_code ignored;
    fs::remove(tmpPath, ignored);
    return w;
  }
  std::error_code ec;
  fs::rename(tmpPath, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmpPath, ignored);
    return utils::fail("rename " + tmpPath + " " + path + ": " + ec.message());
  }
  return {};
}

utils::Result<std::string> readFile(const std::string& path, std::size_t limit) {
  errno = 0;
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return utils::fail(errnoText("open", path));
  std::string out;
  char buf[8192];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f.get());
    // Checked before the append, so out never grows past limit. A file of exactly limit bytes
    // passes: with limit 8192 the first read fills buf, and the second adds 0 and ends the loop.
    if (out.size() + n > limit)
      return utils::fail("read " + path + ": larger than " + std::to_string(limit) + " bytes");
    out.append(buf, n);
    if (n < sizeof buf) break;
  }
  // A short read means end of file or an error; only ferror tells them apart.
  if (std::ferror(f.get())) return utils::fail(errnoText("read", path));
  return out;
}

}  // namespace agent::upgrade
