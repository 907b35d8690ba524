/*
 * Derives network rates from two readings of cumulative counters. Collect pairs the counters with
 * the system's uptime in a NetStates, netInterval picks the time between the stored and the new
 * reading, and netRates divides the differences by it. The new reading is stored after each
 * comparison, whether or not it gave rates.
 */
#include "core/kymo/collectors/net.h"

#include <cmath>

#include "core/logs/loggers.h"

namespace agent::kymo::collectors {
namespace {

constexpr double WRAP = 4294967296.0;  // 2^32

// Where the interface table counts in 32 bits a counter below its last value has wrapped. Wider
// counters do not wrap: their sum drops only when an interface goes away, and adding 2^32 then
// would report gigabytes that never crossed the wire.
bool delta(double last, double cur, int counterBits, double& out) {
  out = cur - last;
  if (out >= 0) return true;
  // A last value at or past 2^32 cannot come from a single 32-bit counter, so the drop is treated
  // as a reset.
  if (counterBits != 32 || last >= WRAP) return false;
  // From 4294967000 to 500 the difference is -4294966500, and adding 2^32 gives the 796 that were
  // really counted.
  out += WRAP;
  return true;
}

}  // namespace

NetStates netStatesOf(const platform::NetCounters& c, std::int64_t collectTime,
                      std::int64_t uptimeInSeconds) {
  NetStates s;
  // Doubles let differences go negative, which delta relies on to notice a decrease; they hold
  // whole numbers exactly up to 2^53.
  s.byteSent = static_cast<double>(c.bytesSent);
  s.byteRecv = static_cast<double>(c.bytesRecv);
  s.packetSent = static_cast<double>(c.packetsSent);
  s.packetRecv = static_cast<double>(c.packetsRecv);
  s.errIn = static_cast<double>(c.errIn);
  s.errOut = static_cast<double>(c.errOut);
  s.dropIn = static_cast<double>(c.dropIn);
  s.dropOut = static_cast<double>(c.dropOut);
  s.collectTime = collectTime;
  s.uptimeInSeconds = uptimeInSeconds;
  s.counterBits = c.counterBits;
  return s;
}

double netInterval(const NetStates& last, const NetStates& cur, double defaultInterval) {
  // Uptime comes first because setting the wall clock does not disturb it: uptimes of 100 and 160
  // give 60 s even if the clock was moved in between.
  if (cur.uptimeInSeconds != -1 && last.uptimeInSeconds != -1) {
    const auto up = cur.uptimeInSeconds - last.uptimeInSeconds;
    // Two readings within the same second must not divide by zero.
    if (up > 0) return static_cast<double>(up);
  }
  const double byClock = static_cast<double>(cur.collectTime - last.collectTime) / 1000.0;
  // A clock that stood still or was set back gives no positive difference, which leaves the
  // default.
  return byClock > 0 ? byClock : defaultInterval;
}

utils::Result<std::vector<Metric>> netRates(const NetStates& last, const NetStates& cur,
                                            double defaultInterval) {
  const double interval = netInterval(last, cur, defaultInterval);
  // Reached when the default itself is zero, negative or NaN.
  if (!(interval > 0)) return utils::fail("no usable interval between the two readings");
  double byteSent, byteRecv, packetSent, packetRecv, errIn, errOut, dropIn, dropOut;
  const int bits = cur.counterBits;
  // The counters are sums over all interfaces, so a reset in one of them casts doubt on the others
  // too, and the whole pair is refused.
  if (!delta(last.byteSent, cur.byteSent, bits, byteSent) ||
      !delta(last.byteRecv, cur.byteRecv, bits, byteRecv) ||
      !delta(last.packetSent, cur.packetSent, bits, packetSent) ||
      !delta(last.packetRecv, cur.packetRecv, bits, packetRecv) ||
      !delta(last.errIn, cur.errIn, bits, errIn) || !delta(last.errOut, cur.errOut, bits, errOut) ||
      !delta(last.dropIn, cur.dropIn, bits, dropIn) ||
      !delta(last.dropOut, cur.dropOut, bits, dropOut)) {
    return utils::fail("network counters were reset");
  }
  // Without packets in that direction there is nothing to divide by, so the share is reported as
  // 0.
  const double errin = packetRecv == 0 ? 0 : errIn * 100 / packetRecv / interval;
  const double dropin = packetRecv == 0 ? 0 : dropIn * 100 / packetRecv / interval;
  const double errout = packetSent == 0 ? 0 : errOut * 100 / packetSent / interval;
  const double dropout = packetSent == 0 ? 0 : dropOut * 100 / packetSent / interval;
  // Bytes become bits here: 7500000 bytes in 60 s are 1000000 bits per second. The debug message
  // in Collect picks the first four entries by index, so keep their order.
  return std::vector<Metric>{
      {"net_bitSent", byteSent / interval * 8, {}, {}},
      {"net_bitRecv", byteRecv / interval * 8, {}, {}},
      {"net_packetSent", packetSent / interval, {}, {}},
      {"net_packetRecv", packetRecv / interval, {}, {}},
      {"net_errin", errin, {}, {}},
      {"net_errout", errout, {}, {}},
      {"net_dropin", dropin, {}, {}},
      {"net_dropout", dropout, {}, {}},
  };
}

std::optional<InputMetric> NetCollector::Collect(std::int64_t collectTime) {
  auto counters = source_.netCounters();
  if (!counters) {
    logs::kymoLogger().error("get net io count error {}", counters.error());
    return std::nullopt;
  }
  // A failed uptime query does not cost the sample: -1 makes netInterval use the collection times
  // instead.
  std::int64_t uptime = -1;
  if (auto up = source_.uptimeSeconds()) {
    uptime = static_cast<std::int64_t>(std::floor(*up));
  } else {
    logs::kymoLogger().error("Get uptime failed and error is: {}", up.error());
  }
  const NetStates cur = netStatesOf(*counters, collectTime, uptime);
  if (!LastStates) {
    LastStates = cur;
    return std::nullopt;
  }
  // An empty callable stands for 60 seconds. A callable that is set runs for every pair, even when
  // its value is not needed.
  auto metrics = netRates(*LastStates, cur, defaultInterval_ ? defaultInterval_() : 60.0);
  // Stored after netRates has read the old baseline and before the check, so after a reset the
  // next pair starts from the new counters.
  LastStates = cur;
  if (!metrics) {
    logs::kymoLogger().warn("net sample skipped: {}", metrics.error().message());
    return std::nullopt;
  }
  const auto& m = *metrics;
  // Must come before the return, which moves the metrics out from under `m`.
  logs::kymoLogger().debug(
      "bitRecvRate: {} bits/s, bitSentRate: {} bits/s, packetSentRate: {} Counts/s, "
      "packetRecvRate: {} Counts/s, collectime: {}",
      m[1].MetricValue, m[0].MetricValue, m[2].MetricValue, m[3].MetricValue, collectTime);
  return InputMetric{collectTime, "net", std::move(*metrics)};
}

}  // namespace agent::kymo::collectors
