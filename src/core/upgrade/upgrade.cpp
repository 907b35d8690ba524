#include "core/upgrade/upgrade.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "core/logs/loggers.h"
#include "core/utils/files/files.h"
#include "core/utils/net/url.h"
#include "core/utils/text/json.h"
#include "platform/build_info.h"
#include "platform/crypto.h"
#include "platform/files.h"

namespace agent::upgrade {
namespace {

namespace fs = std::filesystem;

// "info" is a few hundred bytes; anything far larger is not ours to read into memory.
constexpr std::size_t MAX_INFO_BYTES = 64 * 1024;
constexpr unsigned PACKAGE_PERM = 0700;
constexpr unsigned INFO_PERM = 0600;

std::string infoPath(const std::string& tmpHome) {
  return platform::utf8Path(platform::fsPath(tmpHome) / INFO_FILE_NAME);
}

constexpr const char* PARTIAL_SUFFIX = ".part";
constexpr const char* REJECTED_SUFFIX = ".rejected";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The package as it arrives: written straight to a file beside its final place while its digest
// is computed, so a download costs one network buffer of memory whatever its size. Only a
// complete transfer, flushed to the disk, takes the package's name: a failed one never cuts
// short an earlier package of that name, and "info" never names bytes that are not on the disk.
class PackageWriter {
 public:
  static utils::Result<std::unique_ptr<PackageWriter>> open(const std::string& dir,
                                                            const std::string& name) {
    if (auto checked = checkPackageName(name, platform::IsWindowsOs()); !checked)
      return std::unexpected(checked.error());
    std::string partial = dir + "/" + name + PARTIAL_SUFFIX;
    auto file =
        platform::WritableFile::open(partial, platform::OpenMode::CreateOrTruncate, PACKAGE_PERM);
    if (!file) return utils::fail("open " + partial + ": " + file.error().message());
    return std::unique_ptr<PackageWriter>(
        new PackageWriter(dir, dir + "/" + name, std::move(partial), std::move(*file)));
  }

  PackageWriter(const PackageWriter&) = delete;
  PackageWriter& operator=(const PackageWriter&) = delete;
  ~PackageWriter() {
    if (!committed_) {
      (void)file_.close();  // an open file cannot be removed everywhere
      std::error_code ignored;
      fs::remove(platform::fsPath(partial_), ignored);
    }
  }

  bool append(std::string_view chunk) {
    if (auto ec = file_.writeAll(chunk)) {
      error_ = utils::Error("write " + partial_ + ": " + ec.message());
      return false;
    }
    md5_.update(chunk);
    sha256_.update(chunk);
    size_ += chunk.size();
    return true;
  }

  // The write error that stopped the transfer, if one did.
  const std::optional<utils::Error>& error() const { return error_; }

  // Flushes the bytes to the disk; they keep their partial name until commit() or reject().
  utils::Result<void> finish() {
    if (auto ec = file_.sync()) return utils::fail("sync " + partial_ + ": " + ec.message());
    if (auto ec = file_.close()) return utils::fail("close " + partial_ + ": " + ec.message());
    md5Hex_ = platform::toHex(md5_.finish());
    sha256Hex_ = platform::toHex(sha256_.finish());
    return {};
  }

  // Gives the verified bytes the package's name.
  utils::Result<void> commit() {
    if (auto ec = platform::replaceFile(partial_, path_)) {
      return utils::fail("rename " + partial_ + ": " + ec.message());
    }
    committed_ = true;
    (void)platform::syncDirectory(dir_);  // best effort, as for every replaced file
    return {};
  }

  // Keeps bytes that failed their check as "<name>.rejected" for a look by hand, never under the
  // package's own name; they are removed when that rename fails.
  void reject() {
    if (!platform::replaceFile(partial_, path_ + REJECTED_SUFFIX)) committed_ = true;
  }

  const std::string& md5() const { return md5Hex_; }
  const std::string& sha256() const { return sha256Hex_; }
  std::int64_t size() const { return static_cast<std::int64_t>(size_); }

 private:
  PackageWriter(std::string dir, std::string path, std::string partial, platform::WritableFile file)
      : dir_(std::move(dir)),
        path_(std::move(path)),
        partial_(std::move(partial)),
        file_(std::move(file)) {}

  std::string dir_, path_, partial_;
  platform::WritableFile file_;
  platform::Md5Stream md5_;
  platform::Sha256Stream sha256_;
  std::string md5Hex_, sha256Hex_;
  std::size_t size_ = 0;
  std::optional<utils::Error> error_;
  bool committed_ = false;
};

utils::Result<std::string> readInfo(const std::string& path) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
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

// Leaves in `dir` only "info", the package `keep` and the files the agent does not make there:
// earlier packages, rejected candidates and partial downloads go. `previous` is the package the
// last "info" named, removed only when it lies in `dir`.
void removeOldPackages(const std::string& dir, const std::string& keep,
                       const std::string& previous) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::fsPath(dir), ec)) {
    const std::string name = platform::utf8Path(entry.path().filename());
    const bool stale = name.ends_with(REJECTED_SUFFIX) || name.ends_with(PARTIAL_SUFFIX) ||
                       (!previous.empty() && dir + "/" + name == previous);
    if (stale && name != keep && entry.is_regular_file(ec)) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

// Only one candidate is kept beside the verified package.
void removeRejected(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(platform::fsPath(dir), ec)) {
    if (platform::utf8Path(entry.path().filename()).ends_with(REJECTED_SUFFIX)) {
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
  }
}

}  // namespace

utils::Result<void> checkPackageName(std::string_view name, bool windows) {
  auto refuse = [&] {
    return utils::fail("invalid package file name \"" + std::string(name) + "\"");
  };
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\") != std::string_view::npos || name == INFO_FILE_NAME ||
      name.ends_with(PARTIAL_SUFFIX) || name.ends_with(REJECTED_SUFFIX)) {
    return refuse();
  }
  if (!windows) return {};
  // Windows opens a device for these names whatever their extension, reads ':' as a stream or
  // drive, and drops a trailing dot or blank, so the file written would not be the one named.
  if (name.find_first_of(":*?\"<>|") != std::string_view::npos || name.back() == '.' ||
      name.back() == ' ')
    return refuse();
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return refuse();
  }
  std::string stem = lower(std::string(name.substr(0, name.find('.'))));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static constexpr const char* DEVICES[] = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (const char* d : DEVICES) {
    if (stem == d) return refuse();
  }
  if (stem.starts_with("com") || stem.starts_with("lpt")) {
    const std::string_view tail = std::string_view(stem).substr(3);
    if ((tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9') || tail == "\xc2\xb9" ||
        tail == "\xc2\xb2" || tail == "\xc2\xb3")
      return refuse();
  }
  return {};
}

utils::Result<void> checkDownloadUrl(std::string_view url) {
  auto parsed = utils::parseUrl(url);
  if (!parsed) return std::unexpected(parsed.error());
  const std::string host = utils::hostNameOf(url);
  const bool linkLocal = host.starts_with("169.254.") || host.starts_with("fe8") ||
                         host.starts_with("fe9") || host.starts_with("fea") ||
                         host.starts_with("feb");
  if (linkLocal) return utils::fail("download URL refused: a link-local host");
  if (parsed->scheme != "https" && !utils::isLoopbackHost(host))
    return utils::fail("download URL refused: neither https nor a loopback host");
  return {};
}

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

Upgrader::Upgrader(std::string agentHome, utils::HttpClient& http)
    : home_(agentHome.empty() ? "." : std::move(agentHome)), http_(http) {
  (void)utils::CreateDir(AgentTmpHome());  // logged there; Download tries again
}

std::string Upgrader::AgentTmpHome() const {
  return home_ + "/" + TMP_DIR_NAME;
}

std::string extractNameFromUrl(std::string_view url) {
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

bool Upgrader::isDownloaded(const std::string& version) const {
  std::string path = infoPath(AgentTmpHome());
  std::error_code ec;
  auto size = fs::file_size(platform::fsPath(path), ec);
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

utils::Result<void> Upgrader::Download(const std::string& url, const std::string& version,
                                       const std::string& md5str, const std::string& sha256str) {
  // One download at a time: two offers must not interleave their writes to the same files.
  std::lock_guard lock(downloadMutex_);
  if (isDownloaded(version)) return {};

  const std::string tmpHome = AgentTmpHome();
  if (auto made = utils::CreateDir(tmpHome); !made) {
    logs::kymoLogger().error("Create agent tmp dir failed, err: {}", made.error().message());
    return made;
  }
  if (auto allowed = checkDownloadUrl(url); !allowed) {
    logs::kymoLogger().error("Fetch new package failed, err: {}.", allowed.error().message());
    return allowed;
  }
  std::string name = extractNameFromUrl(url);
  std::string path = tmpHome + "/" + name;

  auto package = PackageWriter::open(tmpHome, name);
  if (!package) {
    logs::kymoLogger().error("Write new package to local failed, err: {}.",
                             package.error().message());
    return std::unexpected(package.error());
  }
  PackageWriter& writer = **package;
  auto fetched = http_.HTTPGet(url, [&](std::string_view chunk) { return writer.append(chunk); });
  if (writer.error()) {
    logs::kymoLogger().error("Write new package to local failed, err: {}.",
                             writer.error()->message());
    return std::unexpected(*writer.error());
  }
  if (!fetched) {
    logs::kymoLogger().error("Fetch new package failed, err: {}.", fetched.error().message());
    return std::unexpected(fetched.error());
  }
  if (auto written = writer.finish(); !written) {
    logs::kymoLogger().error("Write new package to local failed, err: {}.",
                             written.error().message());
    return written;
  }

  // Checked before the bytes take the package's name, so the package "info" names is never
  // replaced by bytes that failed their check.
  bool valid = true;
  if (writer.md5() != lower(md5str)) {
    logs::kymoLogger().error("New package's md5[{}] is not equals to the md5[{}] of heartbeat.",
                             writer.md5(), utils::json::logSafe(md5str));
    valid = false;
  } else if (!sha256str.empty() && writer.sha256() != lower(sha256str)) {
    logs::kymoLogger().error(
        "New package's sha256[{}] is not equals to the sha256[{}] of heartbeat.", writer.sha256(),
        utils::json::logSafe(sha256str));
    valid = false;
  }
  if (!valid) {
    removeRejected(tmpHome);
    writer.reject();
    return utils::fail("new package is invalid");
  }

  // While a verified package of another version takes the name of the recorded one, no "info"
  // describes it: a crash in between leaves no record rather than a wrong one.
  std::string previous;
  if (auto text = readInfo(infoPath(tmpHome))) {
    if (auto old = parseInfo(*text)) previous = old->File;
  }
  if (previous == path) {
    std::error_code ignored;
    fs::remove(platform::fsPath(infoPath(tmpHome)), ignored);
  }
  if (auto written = writer.commit(); !written) {
    logs::kymoLogger().error("Write new package to local failed, err: {}.",
                             written.error().message());
    return written;
  }

  Info info{version, path, writer.size(), md5str};
  auto recorded = utils::WriteFileAtomic(infoPath(tmpHome), info.toJson(), INFO_PERM);
  if (!recorded) {
    logs::kymoLogger().error("Write info to local failed, err: {}.", recorded.error().message());
    return recorded;
  }
  removeOldPackages(tmpHome, name, previous);
  logs::kymoLogger().info("Download new package success.");
  return {};
}

}  // namespace agent::upgrade
