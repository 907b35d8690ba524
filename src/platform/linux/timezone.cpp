/*
 * Converts between UTC and civil time through the date library, using a local zone that is chosen
 * on first use and cached under a mutex. The cached choice stays until reloadLocalZone() replaces
 * it, so a changed TZ has no effect before that. Library exceptions are caught in here and end as
 * UTC or as nullopt.
 */
#include "platform/timezone.h"

#include <date/tz.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/tz_value.h"

namespace agent::platform {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

// date throws for unknown names and unreadable zone files; nothing of that may escape.
const date::time_zone* findZone(std::string_view name) noexcept {
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

// nullptr stands for UTC throughout: it also covers a missing zone database.
const date::time_zone* chooseLocalZone() noexcept {
  // A TZ that is set but names no usable zone gives UTC; the system's own zone is consulted only
  // when TZ is unset.
  if (const char* tz = std::getenv("TZ")) {
    auto name = zoneNameOfTz(tz);
    return name ? findZone(*name) : nullptr;
  }
  try {
    return date::current_zone();
  } catch (...) {
    return nullptr;
  }
}

struct LocalZone {
  std::mutex mu;
  // Tells "not chosen yet" from a choice of UTC, since zone is nullptr in both cases.
  bool chosen = false;
  const date::time_zone* zone = nullptr;
};

LocalZone& localZoneState() {
  static LocalZone state;
  return state;
}

const date::time_zone* localZone() {
  auto& s = localZoneState();
  std::lock_guard lock(s.mu);
  if (!s.chosen) {
    s.zone = chooseLocalZone();
    s.chosen = true;
  }
  return s.zone;
}

std::optional<date::sys_info> infoAt(const date::time_zone* zone, sys_seconds instant) noexcept {
  if (zone == nullptr) return std::nullopt;
  try {
    return zone->get_info(instant);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void reloadLocalZone() {
  // Chosen before locking, so other threads are not held up by the zone lookup.
  auto* zone = chooseLocalZone();
  auto& s = localZoneState();
  std::lock_guard lock(s.mu);
  s.zone = zone;
  s.chosen = true;
}

std::string localZoneName() {
  auto* zone = localZone();
  return zone ? std::string(zone->name()) : std::string("UTC");
}

seconds localUtcOffset(sys_seconds instant) {
  auto info = infoAt(localZone(), instant);
  return info ? info->offset : seconds{0};
}

sys_seconds localToUtc(std::chrono::local_seconds civil) {
  const seconds since = civil.time_since_epoch();
  auto* zone = localZone();
  if (zone == nullptr) return sys_seconds{since};
  try {
    auto info = zone->get_info(date::local_seconds{since});
    sys_seconds first{since - info.first.offset};
    if (info.result == date::local_info::unique) return first;
    // A civil time that occurs twice or is skipped has two candidate offsets, and the earlier
    // instant wins. For 02:30 repeated when clocks go back from +2h to +1h, the candidates are
    // 00:30 and 01:30 UTC, so 00:30 is returned.
    return std::min(first, sys_seconds{since - info.second.offset});
  } catch (...) {
    return sys_seconds{since};
  }
}

ZoneAbbreviation localAbbreviation(sys_seconds instant) {
  auto info = infoAt(localZone(), instant);
  if (!info) return {"UTC", seconds{0}};
  return {info->abbrev, info->offset};
}

std::optional<seconds> zoneUtcOffset(std::string_view zoneName, sys_seconds instant) {
  auto info = infoAt(findZone(zoneName), instant);
  // An unknown zone stays distinguishable from one at offset 0, unlike in localUtcOffset().
  if (!info) return std::nullopt;
  return info->offset;
}

}  // namespace agent::platform
