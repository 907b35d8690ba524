#pragma once
// Network rates between two readings of the counters summed over all interfaces.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/kymo/collectors/collector.h"
#include "core/utils/text/errors.h"

namespace agent::kymo::collectors {

struct NetStates {
  double byteSent = 0;
  double byteRecv = 0;
  double packetSent = 0;
  double packetRecv = 0;
  double errIn = 0;
  double errOut = 0;
  double dropIn = 0;
  double dropOut = 0;
  std::int64_t collectTime = 0;       // ms since 1970
  std::int64_t uptimeInSeconds = -1;  // -1 when unknown
  int counterBits = 64;               // as the platform counts (platform::NetCounters)
};

NetStates netStatesOf(const platform::NetCounters& c, std::int64_t collectTime,
                      std::int64_t uptimeInSeconds);

// Seconds between two readings: the uptimes' difference when both are known and it is
// positive, else the collection times' difference, else `defaultInterval`.
double netInterval(const NetStates& last, const NetStates& cur, double defaultInterval);

// "net_bitSent", "net_bitRecv", "net_packetSent", "net_packetRecv", "net_errin", "net_errout",
// "net_dropin", "net_dropout". With 32-bit counters, a counter below its last value wrapped and
// gets 2^32 added, unless it was already past 2^32 (a sum cannot have wrapped so). Any other
// decrease is a reset (an interface went away): the pair fails rather than report a phantom
// burst.
utils::Result<std::vector<Metric>> netRates(const NetStates& last, const NetStates& cur,
                                            double defaultInterval);

// Type "net". The first call stores the reading and yields nothing; a failed reading keeps the
// stored one; a reset pair is logged and the new reading becomes the baseline.
class NetCollector final : public CollectorInterface {
 public:
  NetCollector(StatsSource& source, DefaultIntervalFn defaultInterval)
      : source_(source), defaultInterval_(std::move(defaultInterval)) {}
  std::optional<InputMetric> Collect(std::int64_t collectTime) override;

 private:
  StatsSource& source_;
  DefaultIntervalFn defaultInterval_;
  std::optional<NetStates> LastStates;
};

}  // namespace agent::kymo::collectors
