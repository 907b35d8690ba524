// Cost of one extraction tick on the log path: list the topic's files, fingerprint the candidate,
// read a full batch (5000 lines of 200 bytes) from its recorded position, stamp every record and
// queue the batch. Stamped with the collection time, and with a time found and parsed in every
// line. The file stays in the page cache, so this measures the agent's work, not the disk.
#include <benchmark/benchmark.h>
#include <fmt/chrono.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/extract/extractor.h"
#include "core/mavro/file/recorder.h"

namespace {

namespace fs = std::filesystem;
namespace mv = agent::mavro;

struct Sample {
  fs::path dir;
  fs::path file;
  std::size_t bytes = 0;
};

// A fresh folder for each benchmark: the file and the collection record beside it.
Sample sample(const std::string& name) {
  Sample s;
  s.dir = fs::temp_directory_path() / ("agent_extract_bench_" + name);
  fs::remove_all(s.dir);
  fs::create_directories(s.dir);
  s.file = s.dir / "app.log";
  std::ofstream out(s.file, std::ios::binary);
  // An hour ago: records more than 7 days old would be dropped.
  const auto stamp = fmt::format("{:%Y-%m-%d %H:%M:%S}",
                                 fmt::gmtime(std::chrono::system_clock::to_time_t(
                                     std::chrono::system_clock::now() - std::chrono::hours(1))));
  for (int i = 0; i < 5000; ++i) {
    std::string line = stamp + " INFO [worker-" + std::to_string(i % 16) + "] request " +
                       std::to_string(i) + " handled ";
    line.resize(199, 'x');
    out << line << '\n';
    s.bytes += 200;
  }
  return s;
}

void runTick(benchmark::State& state, const std::string& name, const std::string& mode) {
  const Sample s = sample(name);
  mv::file::Recorder recorder(
      mv::file::RecorderOptions{.dir = s.dir.string(), .topicPaths = {}, .exit = {}});
  agent::channel::MavroErrorQueue errors;
  mv::extract::Extractors extractors(mv::extract::ExtractorOptions{
      .recorder = &recorder, .errors = &errors, .localIp = {}, .hostName = {}});
  mv::config::MAVROConfig conf;
  conf.Groups.push_back(
      {"g", {{"t", s.file.string(), mode, "YYYY-MM-DD hh:mm:ss", true, "", "", false}}});
  extractors.CreateExtractors(conf);
  mv::event::EventQueue queue(mv::event::LOG_EVENT_CHAN_CAPACITY);

  std::size_t events = 0;
  for (auto _ : state) {
    extractors.Extract(queue);
    auto batch = queue.try_recv();
    if (!batch) {
      state.SkipWithError("no batch was queued");
      return;
    }
    events = batch->LogEvent.LogEvents.size();
    // Back to unread, so the next tick reads the same block.
    state.PauseTiming();
    auto released = batch->FileState;
    released.Finished = true;
    recorder.UpdateState(released);
    state.ResumeTiming();
  }
  if (events != 5000) state.SkipWithError("the batch did not hold the whole file");
  const double mb = static_cast<double>(s.bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.bytes));
  state.counters["cpu_per_MB"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * mb,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(s.dir);
}

void BM_ExtractTickSystemTime(benchmark::State& state) {
  runTick(state, "system", "SYSTEM_TIME");
}
BENCHMARK(BM_ExtractTickSystemTime)->Unit(benchmark::kMillisecond);

void BM_ExtractTickTextTime(benchmark::State& state) {
  runTick(state, "text", "LOG_TIME");
}
BENCHMARK(BM_ExtractTickTextTime)->Unit(benchmark::kMillisecond);

}  // namespace

// One tick over a folder of idle files: every file known and sent whole, nothing to read. What is
// left is the per-tick scan (listing, examining, looking up the record), which should grow no
// faster than the number of files. Args: the number of files, the number of topics over the
// folder (each topic reads every file).
void BM_ExtractTickIdleFiles(benchmark::State& state) {
  const auto files = static_cast<int>(state.range(0));
  const auto topics = static_cast<int>(state.range(1));
  const fs::path dir = fs::temp_directory_path() / "agent_extract_bench_idle";
  fs::remove_all(dir);
  fs::create_directories(dir / "logs");
  mv::file::Recorder recorder(
      mv::file::RecorderOptions{.dir = dir.string(), .topicPaths = {}, .exit = {}});
  for (int i = 0; i < files; ++i) {
    const fs::path p = dir / "logs" / fmt::format("app{:05}.log", i);
    std::ofstream(p) << "first line of file " << i << '\n';
    auto s = mv::file::examineFile(p.string());
    if (!s) {
      state.SkipWithError("a file could not be examined");
      return;
    }
    s->Finished = true;
    s->OffSet = s->Info.Size;
    recorder.UpdateState(*s);
  }
  agent::channel::MavroErrorQueue errors;
  mv::extract::Extractors extractors(mv::extract::ExtractorOptions{
      .recorder = &recorder, .errors = &errors, .localIp = {}, .hostName = {}});
  mv::config::MAVROConfig conf;
  conf.Groups.push_back({"g", {}});
  for (int t = 0; t < topics; ++t) {
    conf.Groups.back().Topics.push_back({"t" + std::to_string(t), (dir / "logs" / "*.log").string(),
                                         "SYSTEM_TIME", "", true, "", "", false});
  }
  extractors.ReloadExtractors(conf);
  mv::event::EventQueue queue(mv::event::LOG_EVENT_CHAN_CAPACITY);
  for (auto _ : state) {
    extractors.Extract(queue);
    if (queue.size() != 0) {
      state.SkipWithError("an idle file was read");
      return;
    }
  }
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * files * topics,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fs::remove_all(dir);
}
BENCHMARK(BM_ExtractTickIdleFiles)
    ->Args({10, 1})
    ->Args({1000, 1})
    ->Args({10000, 1})
    ->Args({10, 100})
    ->Unit(benchmark::kMillisecond);
