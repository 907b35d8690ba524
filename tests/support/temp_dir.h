#pragma once
// Private temporary folders for tests, and whole-file reads and writes.
#include <filesystem>
#include <string>

namespace testsupport {

// A fresh, empty folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return dir_; }
  std::string str() const { return dir_.string(); }
  std::string file(const std::string& relative) const { return (dir_ / relative).string(); }

  // Writes `text` at `relative` (folders created), beside and renamed, so a reader polling the
  // file never sees half of it. Returns the full path.
  std::string write(const std::string& relative, const std::string& text) const;
  void remove(const std::string& relative) const;

 private:
  std::filesystem::path dir_;
};

std::string readText(const std::filesystem::path& path);  // "" when missing
void writeText(const std::filesystem::path& path, const std::string& text);

// A URL nothing answers on: the discard port of loopback, where nothing listens.
inline std::string unreachableUrl() {
  return "http://127.0.0.1:9";
}

// Whether `url` names a loopback host (127.0.0.0/8, [::1] or localhost): the only place a test
// may send anything to.
bool isLoopbackUrl(const std::string& url);

}  // namespace testsupport
