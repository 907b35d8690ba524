#pragma once
// The supervisor's own log: one file beside the agent's logs, renamed to "<name>.1" (replacing
// the previous one) when the next line would take it past its size, so it never holds more than
// twice that size on disk.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "korvane/supervisor.h"

namespace agent::korvane {

class RotatingLog : public LineSink {
 public:
  RotatingLog(std::filesystem::path path, std::uintmax_t maxBytes);

  // Appends `text` and a line feed. A line that cannot be written is lost: the service keeps
  // supervising whatever happens to its log.
  void line(std::string_view text) override;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uintmax_t maxBytes_;
};

}  // namespace agent::korvane
