#pragma once
// Per-partition usage and I/O rates. The rates come from the differences of the cumulative
// disk counters between two calls, keyed by the kernel's device name (the role Windows gives to
// its formatted performance counters keyed by drive name).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kymo/collectors/collector.h"
#include "core/utils/text/errors.h"

namespace agent::kymo::collectors {

// One disk's rates per second. Kept as floating point: the rates of a quiet disk are often
// below one.
struct IOCountersStat {
  std::string Name;
  double DiskReadsPerSec = 0;
  double DiskWritesPerSec = 0;
  double DiskReadBytesPerSec = 0;
  double DiskWriteBytesPerSec = 0;
};

// One reading of the disk counters and when it was taken.
struct DiskIoReading {
  std::vector<platform::DiskIoCounters> disks;
  std::int64_t collectTime = 0;  // ms since 1970
};

struct IoRates {
  std::map<std::string, IOCountersStat> byName;
  std::vector<std::string> wentBackwards;  // disks left out because a counter decreased
};

// Rates of the disks present in both readings (and named in `names`, when not empty). A disk
// whose counters decreased (it was removed and came back) is left out and listed. Nothing when
// the collection times do not advance.
IoRates ioRates(const DiskIoReading& last, const DiskIoReading& cur,
                const std::vector<std::string>& names);

// The system's own rates by drive name (those named in `names`, when not empty).
std::map<std::string, IOCountersStat> ratesByName(const std::vector<platform::DiskIoRates>& rates,
                                                  const std::vector<std::string>& names);

// True when some entry, without surrounding white space, equals `s`.
bool StringsHas(const std::vector<std::string>& list, std::string_view s);

// "disk_total", "disk_free", "disk_used" in gigabytes and "disk_usedPercent", prefixed by the
// mount point.
std::vector<Metric> diskUsageMetrics(const std::string& mountPoint, const platform::DiskUsage& u);

// "disk_agt_read_bytes_rate", "disk_agt_read_requests_rate", "disk_agt_write_bytes_rate",
// "disk_agt_write_requests_rate", prefixed by the mount point.
std::vector<Metric> diskIoMetrics(const std::string& mountPoint, const IOCountersStat& io);

// Type "disk". Every call reports the usage of each partition that can be read; rates join from
// the second call on.
class DiskCollector final : public CollectorInterface {
 public:
  explicit DiskCollector(StatsSource& source) : source_(source) {}
  std::optional<InputMetric> Collect(std::int64_t collectTime) override;

  // Rates since the previous call, for the disks in `names` (all when empty). The first call
  // and a failed reading give an empty map; the error tells which.
  std::pair<std::map<std::string, IOCountersStat>, std::optional<utils::Error>> IOCounters(
      std::int64_t collectTime, const std::vector<std::string>& names = {});

 private:
  StatsSource& source_;
  std::optional<DiskIoReading> lastIo_;
};

}  // namespace agent::kymo::collectors
