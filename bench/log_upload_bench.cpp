// Cost of preparing one log upload: a full batch (5000 records of 200-byte lines) serialised into
// a reused buffer, gzip-compressed into the sender's reused buffer, and the digest of the
// compressed bytes. Reported as MB/s of JSON and CPU milliseconds per MB.
#include <benchmark/benchmark.h>

#include <string>

#include "core/mavro/event/log_event.h"
#include "core/mavro/upload/gzip.h"
#include "platform/crypto.h"

namespace {

namespace ev = agent::mavro::event;

ev::LogEventMessage fullBatch() {
  ev::LogEventMessage m;
  m.LogGroupId = "9b2a4c1e-7d3f-4e6a-8b5c-0f1e2d3c4b5a";
  m.LogTopicId = "3c4d5e6f-1a2b-4c3d-8e9f-0a1b2c3d4e5f";
  for (std::uint64_t i = 0; i < ev::MAX_EVENTS_PER_BATCH; ++i) {
    // A typical application line: time, level, thread, class and a message with numbers.
    std::string line =
        "2026-12-17 00:40:24.123 INFO [worker-" + std::to_string(i % 16) +
        "] com.example.orders.OrderService - processed order id=" + std::to_string(100000 + i) +
        " items=3 total=42.50 user=<u" + std::to_string(i % 97) + "> & status=OK ";
    line.resize(199, 'x');
    line += '\n';
    m.LogEvents.push_back({std::move(line), 1765932024123 + i, "/var/log/app/orders.log",
                           "192.168.0.12", "app-host-01", i + 1});
  }
  return m;
}

void BM_LogUploadPrepare(benchmark::State& state) {
  const auto batch = fullBatch();
  std::string json;
  agent::mavro::upload::GzipCompressor gzip;
  std::size_t jsonBytes = 0;
  std::size_t gzBytes = 0;
  for (auto _ : state) {
    json.clear();
    ev::appendJson(json, batch);
    auto gz = gzip.compress(json);
    if (!gz) {
      state.SkipWithError(gz.error().message().c_str());
      return;
    }
    auto digest = agent::platform::toHex(agent::platform::md5(*gz));
    benchmark::DoNotOptimize(digest);
    jsonBytes = json.size();
    gzBytes = gz->size();
  }
  const double mb = static_cast<double>(jsonBytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * jsonBytes));
  // CPU seconds per MB of JSON, printed with its prefix (e.g. "4ms").
  state.counters["cpu_per_MB"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * mb,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["json_MB"] = mb;
  state.counters["ratio"] = static_cast<double>(jsonBytes) / static_cast<double>(gzBytes);
}
BENCHMARK(BM_LogUploadPrepare)->Unit(benchmark::kMillisecond);

}  // namespace
