// The system-independent part of the time zone choice.
#include "platform/tz_value.h"

namespace agent::platform {

std::optional<std::string_view> zoneNameOfTz(std::string_view tz) {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (tz.empty()) return std::nullopt;
  if (tz.starts_with('/')) {
    constexpr std::string_view kDir = "zoneinfo/";
    auto at = tz.rfind(kDir);
    if (at == std::string_view::npos) return std::nullopt;
    tz.remove_prefix(at + kDir.size());
  }
  return tz;
}

}  // namespace agent::platform
