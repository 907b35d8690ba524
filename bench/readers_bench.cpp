// Cost of one full read on the log path: the 5 MiB budget taken from a file of 200-byte lines,
// as single lines and as records started by a time expression (every fourth line a
// continuation). The file is written once and stays in the page cache, so this measures the
// cutting, not the disk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/mavro/file/read/readers.h"
#include "core/utils/text/timepattern.h"

namespace {

namespace fs = std::filesystem;
constexpr std::size_t BUDGET = 5242880;

const std::string& sampleFile() {
  static const std::string path = [] {
    fs::path p = fs::temp_directory_path() / "agent_readers_bench.log";
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    for (int i = 0; i < 40000; ++i) {
      std::string line = i % 4 == 3 ? "    at com.example.Service.call(Service.java:42) "
                                    : "2017-11-06 13:05:09 INFO request handled ";
      line.resize(199, 'x');
      out << line << '\n';
    }
    return p.string();
  }();
  return path;
}

void BM_ReadByLine(benchmark::State& state) {
  const std::string& path = sampleFile();
  for (auto _ : state) {
    auto r = agent::mavro::file::ReadLogsTextByLine(path, 0, BUDGET);
    benchmark::DoNotOptimize(r.logs.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 5000 * 200);
}
BENCHMARK(BM_ReadByLine)->Unit(benchmark::kMillisecond);

void BM_ReadByRecord(benchmark::State& state) {
  const std::string& path = sampleFile();
  const std::string mark = agent::utils::GetReg("YYYY-MM-DD hh:mm:ss");
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto r = agent::mavro::file::ReadLogsTextsByRegex(path, 0, BUDGET, mark);
    bytes += static_cast<std::int64_t>(r.offset);
    benchmark::DoNotOptimize(r.logs.data());
  }
  state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ReadByRecord)->Unit(benchmark::kMillisecond);

}  // namespace
