// Cost of the JSON writer on the hot path: escaping the strings of a typical metric report (40
// data points of short names, a UUID dimension, mount points and units), escaping one longer
// text with a few characters to escape and some non-ASCII (a process command line or a log
// line), and writing the whole report into a reused buffer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/kymo/model/metric.h"
#include "core/utils/text/json_writer.h"

namespace {

namespace model = agent::kymo::model;
namespace json = agent::utils::json;

// Forty points walk the twenty names twice. Because 20 is a multiple of 4, the same five names
// take the `extra_info` branch on both passes, for example `cpu_usage_system` at i = 3 and i = 23.
model::KymoMetricDataArr typicalReport() {
  static const char* const kNames[] = {
      "cpu_usage",       "cpu_usage_idle",   "cpu_usage_user", "cpu_usage_system", "load_average1",
      "load_average5",   "mem_usedPercent",  "mem_available",  "disk_usedPercent", "disk_free",
      "disk_read_bytes", "disk_write_bytes", "net_bitRecv",    "net_bitSent",      "net_packetRecv",
      "net_packetSent",  "proc_total_count", "proc_running",   "proc_sleeping",    "proc_zombie",
  };
  model::KymoMetricDataArr arr;
  for (int i = 0; i < 40; ++i) {
    // Built afresh on each pass, so a plain point's MetricExtraInfo stays empty and
    // reportStrings() adds nothing for it.
    model::KymoMetricData p;
    p.Metric.Namespace = "AGT.ZOLK";
    p.Metric.Dimensions = {{"instance_id", "6f1b6a0e-3c1d-4b8e-9a57-2f4d5c6e7a8b"}};
    const std::string name = kNames[i % 20];
    if (i % 4 == 3) {
      p.Metric.MetricName = "slavefs_" + name + "_8b1a9953c4611296";
      p.Metric.MetricExtraInfo = model::KymoMetricExtraInfo{
          .OriginMetricName = name, .MetricPrefix = "/var/lib/docker", .MetricType = "fs"};
    } else {
      p.Metric.MetricName = name;
    }
    p.TTL = 604800;
    p.CollectTime = 1'765'880'000'000 + i;
    p.Value = 12.34 + i;
    p.Unit = i % 2 ? "%" : "Byte/s";
    arr.push_back(std::move(p));
  }
  return arr;
}

// Every string the report's writer escapes, in order.
std::vector<std::string> reportStrings(const model::KymoMetricDataArr& arr) {
  // Holds copies, so the list outlives the report it came from. Keep the inserts in step with the
  // report's writer by hand: a plain point gives 15 strings and one with extra info 22, so
  // typicalReport() gives 30 * 15 + 10 * 22 = 670.
  std::vector<std::string> out;
  for (const auto& p : arr) {
    out.insert(out.end(), {"metric", "namespace", p.Metric.Namespace, "dimensions"});
    for (const auto& d : p.Metric.Dimensions) {
      out.insert(out.end(), {"name", d.Name, "value", d.Value});
    }
    out.insert(out.end(), {"metric_name", p.Metric.MetricName});
    if (const auto& e = p.Metric.MetricExtraInfo) {
      out.insert(out.end(), {"extra_info", "origin_metric_name", e->OriginMetricName,
                             "metric_prefix", e->MetricPrefix, "metric_type", e->MetricType});
    }
    out.insert(out.end(), {"ttl", "collect_time", "value", "unit", p.Unit});
  }
  return out;
}

void BM_JsonEscapeReportStrings(benchmark::State& state) {
  // The temporary report is gone after this statement; the copied strings remain.
  const auto strings = reportStrings(typicalReport());
  // Counts the strings before escaping, without quotes or escapes, whereas BM_JsonWriteReport
  // counts the bytes it wrote, so the two rates have different bases.
  std::size_t bytes = 0;
  for (const auto& s : strings) bytes += s.size();
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const auto& s : strings) json::appendString(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonEscapeReportStrings);

void BM_JsonEscapeLongText(benchmark::State& state) {
  std::string text;
  // Whole 106-byte pieces are added, so the text ends at 1060 bytes after ten of them and no
  // two-byte character is cut.
  while (text.size() < 1024) {
    text += "/usr/lib/jvm/java-17/bin/java -Dfile.encoding=UTF-8 -Xmx512m -jar \"app.jar\" ";
    text += "--name=caf\xC3\xA9 --filter=a<b&c>d\t";
  }
  std::string out;
  for (auto _ : state) {
    // Clearing keeps the capacity, so once the buffer has grown, later passes measure escaping and
    // not allocation.
    out.clear();
    json::appendString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonEscapeLongText);

void BM_JsonWriteReport(benchmark::State& state) {
  const auto report = typicalReport();
  std::string out;
  for (auto _ : state) {
    out.clear();
    model::appendJson(out, report);
    benchmark::DoNotOptimize(out.data());
  }
  // Each pass writes the same report, so the size left by the last one holds for all of them.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_JsonWriteReport);

}  // namespace
