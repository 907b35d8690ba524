/*
 * Combines the space usage of each partition with the I/O rates of the disk behind it. Collect
 * lists the partitions, asks IOCounters once for the rates by disk name, and joins the two through
 * the partition's ioName. IOCounters prefers rates the system computes and otherwise derives them
 * from the stored reading, which it then replaces. Missing rates do not hold back the usage
 * figures.
 */
#include "core/kymo/collectors/disk.h"

#include <algorithm>

#include "core/logs/loggers.h"

namespace agent::kymo::collectors {

// White space is trimmed from the list entries but not from `s`: an entry " sda " matches "sda",
// while "sda" does not match " sda ".
bool StringsHas(const std::vector<std::string>& list, std::string_view s) {
  constexpr std::string_view SPACE = " \t\r\n\v\f";
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) {
    std::string_view v(e);
    const auto b = v.find_first_not_of(SPACE);
    // An entry of nothing but white space counts as empty and so matches just an empty `s`.
    if (b == std::string_view::npos) return s.empty();
    v = v.substr(b, v.find_last_not_of(SPACE) - b + 1);
    return v == s;
  });
}

IoRates ioRates(const DiskIoReading& last, const DiskIoReading& cur,
                const std::vector<std::string>& names) {
  IoRates out;
  // Milliseconds to seconds: collection times 60000 apart give an interval of 60.
  const double interval = static_cast<double>(cur.collectTime - last.collectTime) / 1000.0;
  if (!(interval > 0)) return out;
  for (const auto& c : cur.disks) {
    if (!names.empty() && !StringsHas(names, c.name)) continue;
    auto l = std::find_if(last.disks.begin(), last.disks.end(),
                          [&](const platform::DiskIoCounters& d) { return d.name == c.name; });
    if (l == last.disks.end()) continue;  // new disk: no baseline yet
    // The counters are subtracted as unsigned numbers below, so a decrease would wrap round to an
    // enormous rate. One decreased counter is enough to drop all four rates of the disk.
    if (c.reads < l->reads || c.writes < l->writes || c.readBytes < l->readBytes ||
        c.writeBytes < l->writeBytes) {
      out.wentBackwards.push_back(c.name);
      continue;
    }
    auto rate = [&](std::uint64_t now, std::uint64_t before) {
      return static_cast<double>(now - before) / interval;
    };
    IOCountersStat s;
    s.Name = c.name;
    // 30 more reads within 60 s give 0.5 reads per second.
    s.DiskReadsPerSec = rate(c.reads, l->reads);
    s.DiskWritesPerSec = rate(c.writes, l->writes);
    s.DiskReadBytesPerSec = rate(c.readBytes, l->readBytes);
    s.DiskWriteBytesPerSec = rate(c.writeBytes, l->writeBytes);
    out.byName.emplace(c.name, std::move(s));
  }
  return out;
}

std::map<std::string, IOCountersStat> ratesByName(const std::vector<platform::DiskIoRates>& rates,
                                                  const std::vector<std::string>& names) {
  std::map<std::string, IOCountersStat> out;
  for (const auto& r : rates) {
    if (!names.empty() && !StringsHas(names, r.name)) continue;
    // emplace keeps the first entry when a drive name occurs twice.
    out.emplace(r.name, IOCountersStat{r.name, r.readsPerSec, r.writesPerSec, r.readBytesPerSec,
                                       r.writeBytesPerSec});
  }
  return out;
}

std::vector<Metric> diskUsageMetrics(const std::string& mountPoint, const platform::DiskUsage& u) {
  return {
      {"disk_total", static_cast<double>(u.total) * BYTES_TO_GB, mountPoint, {}},
      {"disk_free", static_cast<double>(u.free) * BYTES_TO_GB, mountPoint, {}},
      {"disk_used", static_cast<double>(u.used) * BYTES_TO_GB, mountPoint, {}},
      {"disk_usedPercent", u.usedPercent, mountPoint, {}},
  };
}

std::vector<Metric> diskIoMetrics(const std::string& mountPoint, const IOCountersStat& io) {
  return {
      {"disk_agt_read_bytes_rate", io.DiskReadBytesPerSec, mountPoint, {}},
      {"disk_agt_read_requests_rate", io.DiskReadsPerSec, mountPoint, {}},
      {"disk_agt_write_bytes_rate", io.DiskWriteBytesPerSec, mountPoint, {}},
      {"disk_agt_write_requests_rate", io.DiskWritesPerSec, mountPoint, {}},
  };
}

std::pair<std::map<std::string, IOCountersStat>, std::optional<utils::Error>>
DiskCollector::IOCounters(std::int64_t collectTime, const std::vector<std::string>& names) {
  // Where the system computes the rates itself, they are taken as they are.
  auto sysRates = source_.diskIoRates();
  // Two layers: the outer result tells whether the query failed, the inner value is empty when the
  // system offers no rates of its own. A failed query ends here and does not fall back to the
  // counters.
  if (!sysRates) return {{}, utils::Error(sysRates.error())};
  if (*sysRates) return {ratesByName(**sysRates, names), std::nullopt};

  auto disks = source_.diskIoCounters();
  if (!disks) return {{}, utils::Error(disks.error())};
  DiskIoReading cur{std::move(*disks), collectTime};
  // Without a baseline there is nothing to subtract from, so the result is an empty map without an
  // error.
  if (!lastIo_) {
    lastIo_ = std::move(cur);
    return {};
  }
  IoRates rates = ioRates(*lastIo_, cur, names);
  // The move must come after ioRates has read `cur`. The stored reading keeps all disks, not just
  // those in `names`, so a later call may ask for others.
  lastIo_ = std::move(cur);
  for (const auto& name : rates.wentBackwards) {
    logs::kymoLogger().warn("IO counters of disk {} went backwards, no rates this time", name);
  }
  return {std::move(rates.byName), std::nullopt};
}

std::optional<InputMetric> DiskCollector::Collect(std::int64_t collectTime) {
  auto parts = source_.partitions();
  // Returning before IOCounters leaves the stored reading alone, so the next rates simply span a
  // longer interval.
  if (!parts) {
    logs::kymoLogger().error("get disk partitions {}", parts.error());
    return std::nullopt;
  }
  // Called once, ahead of the loop, because each call replaces the baseline: a second call with
  // the same time would find an interval of 0 and give no rates.
  auto [io, ioErr] = IOCounters(collectTime);
  if (ioErr) logs::kymoLogger().warn("query IO counters err {}", ioErr->message());

  InputMetric out{collectTime, "disk", {}};
  for (const auto& p : *parts) {
    auto usage = source_.diskUsage(p.mountPoint);
    // One unreadable mount point is skipped, rates included, and the others are still reported.
    if (!usage) {
      logs::kymoLogger().info("get disk usage of {} error {}", p.mountPoint, usage.error());
      continue;
    }
    auto m = diskUsageMetrics(p.mountPoint, *usage);
    out.Data.insert(out.Data.end(), m.begin(), m.end());
    if (io.empty()) {
      logs::kymoLogger().info("No disk IO data");
      continue;
    }
    auto found = io.find(p.ioName);
    // Partitions that share an ioName each get the full rates of that disk, so adding them up over
    // mount points counts the disk more than once.
    if (found != io.end() && !found->second.Name.empty()) {
      auto r = diskIoMetrics(p.mountPoint, found->second);
      out.Data.insert(out.Data.end(), r.begin(), r.end());
    } else {
      logs::kymoLogger().info("No IO data for the disk : {}", p.device);
    }
  }
  return out;
}

}  // namespace agent::kymo::collectors
