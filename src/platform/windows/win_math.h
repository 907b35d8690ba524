#pragma once
// The arithmetic and text rules of the Windows platform code, kept apart from the system calls
// that feed them so they can be checked against recorded readings.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sysstats.h"

namespace agent::platform::windows {

// A FILETIME counts 100-nanosecond ticks; as a moment, from 1601-01-01T00:00:00Z.
inline constexpr std::uint64_t TICKS_PER_SECOND = 10'000'000;
inline constexpr std::uint64_t TICKS_1601_TO_1970 = 11'644'473'600ull * TICKS_PER_SECOND;

constexpr std::uint64_t fileTimeTicks(std::uint32_t low, std::uint32_t high) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

constexpr double ticksToSeconds(std::uint64_t ticks) {
  return static_cast<double>(ticks) / static_cast<double>(TICKS_PER_SECOND);
}

// Milliseconds since 1970 of a FILETIME moment; 0 for a moment before 1970 (the system reports
// 0 for processes whose creation it did not record).
constexpr std::int64_t fileTimeToUnixMs(std::uint64_t ticks) {
  if (ticks < TICKS_1601_TO_1970) return 0;
  return static_cast<std::int64_t>((ticks - TICKS_1601_TO_1970) / 10'000);
}

// GetSystemTimes' three sums over all processors. Kernel time includes idle time; the other
// counters have no Windows source and stay 0.
CpuTimes cpuTimesFromSystemTimes(std::uint64_t idleTicks, std::uint64_t kernelTicks,
                                 std::uint64_t userTicks);

DiskUsage diskUsageOf(std::uint64_t total, std::uint64_t free);

enum class DriveVerdict { Include, Skip, Fail };
// Whether a drive of `driveType` (as GetDriveTypeW answers) is listed. `volumeRead` tells
// whether its volume information could be read: an empty card reader or optical drive is
// skipped, while an unreadable fixed or network drive is a failure of the whole listing.
DriveVerdict driveVerdict(unsigned driveType, bool volumeRead);

// The fields of one interface-table row (MIB_IF_ROW2) the network sum needs.
struct InterfaceRow {
  bool filter = false;  // an NDIS filter's row: it repeats the counters of the adapter below it
  std::uint64_t inOctets = 0;
  std::uint64_t outOctets = 0;
  std::uint64_t inUcastPkts = 0;
  std::uint64_t outUcastPkts = 0;
  std::uint64_t inErrors = 0;
  std::uint64_t outErrors = 0;
  std::uint64_t inDiscards = 0;
  std::uint64_t outDiscards = 0;
};
// Summed over every interface but the filter rows, so no traffic is counted twice; interfaces
// that are down still count what they carried, so the sum does not drop when one goes down.
NetCounters sumInterfaces(const std::vector<InterfaceRow>& rows);

// The command line CreateProcessW gets for `argv`, written so that the program's C runtime and
// CommandLineToArgvW split it into the same arguments again. argv[0] follows the rule for the
// program name (quoted whole, no escapes), so it cannot hold a quote; no argument can hold NUL.
std::expected<std::wstring, std::string> commandLine(const std::vector<std::wstring>& argv);

// The entries of an environment block as GetEnvironmentStringsW returns it.
std::vector<std::wstring> environmentEntries(const wchar_t* block);

// An entry's name: what precedes the first '=' after the first character, so the hidden
// per-drive entries ("=C:=C:\dir") keep theirs.
std::wstring_view environmentName(std::wstring_view entry);

// Checks that each entry is "NAME=value" with a name and no NUL.
std::expected<void, std::string> checkEnvironmentEntries(const std::vector<std::string>& entries);

// The block for CreateProcessW: `inherited` with `extra` laid over it, names compared without
// case as Windows does and a later entry replacing an earlier one; sorted by name without case
// as CreateProcessW expects; each entry ends in NUL and one more NUL ends the block.
std::wstring environmentBlock(const std::vector<std::wstring>& inherited,
                              const std::vector<std::wstring>& extra);

}  // namespace agent::platform::windows
