#include "core/upgrade/upgrade.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/logs/loggers.h"
#include "core/utils/dirs.h"
#include "core/utils/files.h"
#include "core/utils/http_client.h"
#include "core/utils/json.h"
#include "platform/files.h"

namespace agent::upgrade {
namespace {

namespace fs = std::filesystem;

// "info" is a few hundred bytes; anything far larger is not ours to read into memory.
constexpr std::size_t MAX_INFO_BYTES = 64 * 1024;
constexpr unsigned PACKAGE_PERM = 0700;
constexpr unsigned INFO_PERM = 0600;

struct Home {
  std::mutex mu;
  std::string home = ".";
};

Home& home() {
  static Home h;
  return h;
}

std::string infoPath(const std::string& tmpHome) {
  return (fs::path(tmpHome) / INFO_FILE_NAME).string();
}

// One download at a time: two offers must not interleave their writes to the same files.
std::mutex& downloadMutex() {
  static std::mutex m;
  return m;
}

// The package must be a plain file of its own inside ".tmp": no way out of the folder and no
// clash with the files the agent keeps there.
utils::Result<void> checkPackageName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string::npos || name == INFO_FILE_NAME) {
    return utils::fail("invalid package file name \"" + name + "\"");
  }
  return {};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

utils::Result<void> writePackage(const std::string& path, const std::string& name,
                                 std::string_view bytes) {
  if (auto checked = checkPackageName(name); !checked) return checked;
  auto file =
      platform::WritableFile::open(path, platform::OpenMode::CreateOrTruncate, PACKAGE_PERM);
  if (!file) return utils::fail("open " + path + ": " + file.error().message());
  if (auto ec = file->writeAll(bytes)) return utils::fail("write " + path + ": " + ec.message());
  if (auto ec = file->close()) return utils::fail("close " + path + ": " + ec.message());
  return {};
}

utils::Result<std::string> readInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return utils::fail("open " + path + ": cannot be read");
  std::string text(MAX_INFO_BYTES + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return utils::fail("read " + path + ": read error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > MAX_INFO_BYTES)
    return utils::fail("read " + path + ": larger than " + std::to_string(MAX_INFO_BYTES) +
                       " bytes");
  return text;
}

}  // namespace

std::string Info::toJson() const {
  std::string out;
  utils::json::Writer w(out);
  w.beginObject();
  w.key("version").value(Version);
  w.key("file").value(File);
  w.key("size").value(Size);
  w.key("md5").value(Md5);
  w.endObject();
  return out;
}

utils::Result<Info> parseInfo(std::string_view text) {
  auto doc = utils::json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return utils::fail("info is not a JSON object");
  auto version = utils::json::getString(*doc, "version");
  auto file = utils::json::getString(*doc, "file");
  auto size = utils::json::getInt(*doc, "size");
  auto md5 = utils::json::getString(*doc, "md5");
  if (!version) return std::unexpected(version.error());
  if (!file) return std::unexpected(file.error());
  if (!size) return std::unexpected(size.error());
  if (!md5) return std::unexpected(md5.error());
  return Info{std::move(*version), std::move(*file), *size, std::move(*md5)};
}

std::string AgentHome() {
  std::lock_guard lock(home().mu);
  return home().home;
}

std::string AgentTmpHome() {
  return AgentHome() + "/" + TMP_DIR_NAME;
}

void initAgentHome() {
  std::string dir = utils::GetCurrentDirectory();
  {
    std::lock_guard lock(home().mu);
    home().home = dir.empty() ? "." : dir;
  }
  (void)utils::CreateDir(AgentTmpHome());  // logged there; Download tries again
}

void setAgentHomeForTest(std::string dir) {
  std::lock_guard lock(home().mu);
  home().home = std::move(dir);
}

std::string extractNameFromUrl(std::string_view url) {
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool isDownloaded(const std::string& version) {
  std::string path = infoPath(AgentTmpHome());
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec || size == 0) return false;
  auto text = readInfo(path);
  if (!text) {
    logs::kymoLogger().error("Read info file failed, err: {}", text.error().message());
    return false;
  }
  auto info = parseInfo(*text);
  if (!info) {
    logs::kymoLogger().error("Parse info file failed, err: {}", info.error().message());
    return false;
  }
  if (info->Version == version) {
    logs::kymoLogger().info("Already download the new package.");
    return true;
  }
  logs::kymoLogger().info("Should download the new package, version is: {}", version);
  return false;
}

utils::Result<void> Download(const std::string& url, const std::string& version,
                             const std::string& md5str) {
  std::lock_guard lock(downloadMutex());
  if (isDownloaded(version)) return {};

  const std::string tmpHome = AgentTmpHome();
  if (auto made = utils::CreateDir(tmpHome); !made) {
    logs::kymoLogger().error("Create agent tmp dir failed, err: {}", made.error().message());
    return made;
  }
  std::string name = extractNameFromUrl(url);
  std::string path = tmpHome + "/" + name;

  auto bytes = utils::HTTPGet(url);
  if (!bytes) {
    logs::kymoLogger().error("Fetch new package failed, err: {}.", bytes.error().message());
    return std::unexpected(bytes.error());
  }

  auto written = writePackage(path, name, *bytes);
  if (!written) {
    logs::kymoLogger().error("Write new package to local failed, err: {}.",
                             written.error().message());
    return written;
  }

  std::string digest = utils::GetMd5FromBytes(*bytes);
  if (digest != lower(md5str)) {
    logs::kymoLogger().error("New package's md5[{}] is not equals to the md5[{}] of heartbeat.",
                             digest, md5str);
    return utils::fail("new package is invalid");
  }

  Info info{version, path, static_cast<std::int64_t>(bytes->size()), md5str};
  auto recorded = utils::WriteFileAtomic(infoPath(tmpHome), info.toJson(), INFO_PERM);
  if (!recorded) {
    logs::kymoLogger().error("Write info to local failed, err: {}.", recorded.error().message());
    return recorded;
  }
  logs::kymoLogger().info("Download new package success.");
  return {};
}

}  // namespace agent::upgrade
