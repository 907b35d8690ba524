/*
 * Checks the file's size before each line, moves a file that would outgrow the limit aside, and
 * opens it only for the append.
 */
#include "korvane/rotating_log.h"

#include <fstream>
#include <string>
#include <system_error>

namespace agent::korvane {

RotatingLog::RotatingLog(std::filesystem::path path, std::uintmax_t maxBytes)
    : path_(std::move(path)), maxBytes_(maxBytes) {}

void RotatingLog::line(std::string_view text) {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  auto size = std::filesystem::file_size(path_, ec);
  // The 1 counts the line feed. An empty file is not rotated, so an overlong line is still
  // written.
  if (!ec && size > 0 && size + text.size() + 1 > maxBytes_) {
    auto old = path_;
    old += ".1";
    std::filesystem::remove(old, ec);
    std::filesystem::rename(path_, old, ec);
  }
  std::ofstream out(path_, std::ios::binary | std::ios::app);
  out << text << '\n';
}

}  // namespace agent::korvane
