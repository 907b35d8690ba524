#pragma once
// Upgrade packages offered by the heartbeat: fetched, checked against the offered MD5 digest and
// left, with the description file "info", in ".tmp" beside the executable. Installing a package
// is not the agent's job; "info" tells the installer which package was verified last.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/utils/net/http_client.h"
#include "core/utils/text/errors.h"

namespace agent::upgrade {

inline constexpr const char* TMP_DIR_NAME = ".tmp";
inline constexpr const char* INFO_FILE_NAME = "info";

// The description of the last verified package.
struct Info {
  std::string Version;
  std::string File;  // AgentTmpHome + "/" + package name
  std::int64_t Size = 0;
  std::string Md5;  // as the heartbeat gave it

  // Compact JSON, keys "version", "file", "size", "md5" in this order.
  std::string toJson() const;
};

// Reads the text of "info" (keys without regard to case, members of the wrong type refused).
utils::Result<Info> parseInfo(std::string_view text);

// The part of `url` after its last "/", query included; the whole URL when it has no "/".
std::string extractNameFromUrl(std::string_view url);

// A package name that is a plain file of its own inside ".tmp": no way out of the folder, no
// clash with the files the agent keeps there and, under `windows` rules, no device name (NUL,
// COM1, ...), no ':' or other character Windows reads specially, no trailing dot or blank.
utils::Result<void> checkPackageName(std::string_view name, bool windows);

// Packages are fetched unsigned: only over https, or from a loopback host; never from a
// link-local host, where the metadata service answers.
utils::Result<void> checkDownloadUrl(std::string_view url);

// The packages of one agent directory, fetched through one HTTP client.
class Upgrader {
 public:
  // `agentHome` is the directory of the agent's executable ("." when empty); ".tmp" is created
  // in it when missing (a failure is logged and left for Download to retry).
  Upgrader(std::string agentHome, utils::HttpClient& http);

  std::string AgentTmpHome() const;

  // Whether "info" records `version`. A missing, empty, unreadable or undecodable "info" is no.
  bool isDownloaded(const std::string& version) const;

  // Fetches the package of `version` from `url` into ".tmp", checks it against `md5str` and, when
  // given, `sha256str` (any letter case) and records it in "info". No error when `version` is
  // already recorded or the package was verified. The bytes are checked before they take the
  // package's name: a package that fails stays only as "<name>.rejected" (the last one only),
  // and the package "info" names is never replaced by unverified bytes. After a success, ".tmp"
  // holds "info" and that package; earlier packages and candidates are removed.
  // Concurrent calls run one after the other.
  utils::Result<void> Download(const std::string& url, const std::string& version,
                               const std::string& md5str, const std::string& sha256str = {});

 private:
  std::string home_;
  utils::HttpClient& http_;
  std::mutex downloadMutex_;
};

}  // namespace agent::upgrade
