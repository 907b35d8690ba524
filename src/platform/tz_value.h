#pragma once
// How a TZ value names a zone, for the platform implementations of platform/timezone.h.
#include <optional>
#include <string_view>

namespace agent::platform {

// The zone a TZ value names: "Asia/Shanghai" from "Asia/Shanghai", ":Asia/Shanghai" or a path
// ending in ".../zoneinfo/Asia/Shanghai". Nullopt means UTC: an empty value, or a path outside
// a zoneinfo folder. The name is a view into `tz`; whether a zone has it is for the caller.
std::optional<std::string_view> zoneNameOfTz(std::string_view tz);

}  // namespace agent::platform
