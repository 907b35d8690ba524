#pragma once
// Network rates between two readings of the counters summed over all interfaces.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/kymo/collectors/collector.h"
#include "core/utils/errors.h"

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
};

NetStates netStatesOf(const platform::NetCounters& c, std::int64_t collectTime,
                      std::int64_t uptimeInSeconds);

// Seconds between two readings: the uptimes' difference when both are known and it is
// positive, else the collection times' difference, else `defaultInterval`.
double netInterval(const NetStates& last, const NetStates& cur, double defaultInterval);

// "net_bitSent", "net_bitRecv", "net_packetSent", "net_packetRecv", "net_errin", "net_errout",
// "net_dropin", "net_dropout". A counter below its last value wrapped at 32 bits and gets 2^32
// added; one that was already past 2^32 cannot have wrapped so, it was reset (an interface went
// away) and the pair fails rather than report a phantom burst.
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
