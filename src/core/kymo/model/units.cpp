/*
 * Maps raw metric names to unit strings. The constant array is the single place to edit;
 * metricUnitMap turns it into a hash map the first time it is asked for, and metricUnit searches
 * that map. The array's size is spelled out, so a new row needs a larger number, while a number
 * too large would add a pair with an empty name to the map.
 */
#include "core/kymo/model/units.h"

#include <array>
#include <utility>

namespace agent::kymo::model {

namespace {

using Entry = std::pair<std::string_view, std::string_view>;

// Some names are never produced by our own collectors; plug-ins may send them.
constexpr std::array<Entry, 59> UNITS{{
    {"cpu_usage", "%"},
    {"cpu_usage_user", "%"},
    {"cpu_usage_system", "%"},
    {"cpu_usage_idle", "%"},
    {"cpu_usage_other", "%"},
    {"cpu_usage_nice", "%"},
    {"cpu_usage_iowait", "%"},
    {"cpu_usage_irq", "%"},
    {"cpu_usage_softirq", "%"},
    {"cpu_usage_steal", "%"},
    {"cpu_usage_guest", "%"},
    {"cpu_usage_guest_nice", "%"},
    {"mem_total", "GB"},
    {"mem_available", "GB"},
    {"mem_used", "GB"},
    {"mem_free", "GB"},
    {"mem_usedPercent", "%"},
    {"mem_buffers", "GB"},
    {"mem_cached", "GB"},
    {"net_bitSent", "bit/s"},
    {"net_bitRecv", "bit/s"},
    {"net_packetSent", "Count/s"},
    {"net_packetRecv", "Count/s"},
    {"net_errin", "%"},
    {"net_errout", "%"},
    {"net_dropin", "%"},
    {"net_dropout", "%"},
    {"net_fifoin", "Bytes"},
    {"net_fifoout", "Bytes"},
    {"disk_total", "GB"},
    {"disk_free", "GB"},
    {"disk_used", "GB"},
    {"disk_usedPercent", "%"},
    {"disk_inodesTotal", ""},
    {"disk_inodesUsed", ""},
    {"disk_inodesFree", ""},
    {"disk_inodesUsedPercent", "%"},
    {"disk_writeBytes", "Bytes"},
    {"disk_readBytes", "Bytes"},
    {"disk_iopsInProgress", "Bytes"},
    {"disk_agt_read_bytes_rate", "Byte/s"},
    {"disk_agt_read_requests_rate", "Request/s"},
    {"disk_agt_write_bytes_rate", "Byte/s"},
    {"disk_agt_write_requests_rate", "Request/s"},
    {"disk_writeTime", "ms/Count"},
    {"disk_readTime", "ms/Count"},
    {"disk_ioUtils", "%"},
    {"disk_fs_rwstate", ""},
    {"proc_cpu", "%"},
    {"proc_mem", "%"},
    {"proc_file", "Count"},
    {"proc_count_spicified", "Count"},
    {"gpu_performance_state", ""},
    {"gpu_usage_gpu", "%"},
    {"gpu_usage_mem", "%"},
    {"disk_queue_length", "Count"},
    {"disk_write_bytes_per_operation", "KB/op"},
    {"disk_read_bytes_per_operation", "KB/op"},
    {"disk_io_svctm", "ms/op"},
}};

}  // namespace

// The map holds views, not copies, which works because they point at string literals that live as
// long as the program. Initialisation of a local static happens once even when several threads
// arrive together.
const std::unordered_map<std::string_view, std::string_view>& metricUnitMap() {
  static const std::unordered_map<std::string_view, std::string_view> map(UNITS.begin(),
                                                                          UNITS.end());
  return map;
}

// Matching is exact and case-sensitive: "mem_usedPercent" gives "%", "mem_usedpercent" gives
// nothing. An empty result does not tell an unknown name from a listed one without a unit, such as
// "disk_inodesTotal".
std::string_view metricUnit(std::string_view metricName) {
  const auto& map = metricUnitMap();
  auto it = map.find(metricName);
  return it == map.end() ? std::string_view{} : it->second;
}

}  // namespace agent::kymo::model
