/*
 * Gives a test a directory of its own that is deleted with the object, plus helpers to read and
 * write whole files and to recognise loopback URLs.
 */
#include "support/temp_dir.h"

#include <fstream>
#include <iterator>
#include <random>

#include "core/utils/net/url.h"

namespace testsupport {

TempDir::TempDir(const std::string& tag) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() /
         ("agent-" + tag + "-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
}

TempDir::~TempDir() {
  // With an error code, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::write(const std::string& relative, const std::string& text) const {
  auto target = dir_ / relative;
  std::filesystem::create_directories(target.parent_path());
  auto tmp = target;
  // The text goes to "x.partial" beside "x" and is then renamed, so a reader polling for "x" never
  // finds it half written.
  tmp += ".partial";
  writeText(tmp, text);
  std::filesystem::rename(tmp, target);
  return target.string();
}

void TempDir::remove(const std::string& relative) const {
  std::error_code ec;
  std::filesystem::remove(dir_ / relative, ec);
}

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeText(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is written out before
  // write() renames the file.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool isLoopbackUrl(const std::string& url) {
  auto parsed = agent::utils::parseUrl(url);
  if (!parsed) return false;
  std::string host = parsed->host;  // with ":port" when the URL names one
  // Checked before the port is cut off, because cutting at the first colon would leave only "[".
  if (host.starts_with("[::1]")) return true;
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host.starts_with("127.");
}

}  // namespace testsupport
