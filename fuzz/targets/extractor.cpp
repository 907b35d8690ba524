// A log topic's work on one block of content: its expressions compiled from configuration, the
// content read as lines or multi-line records, then every record stamped with the time found in
// it. Input: a flags byte, then the time pattern, the start mark and the file content separated
// by NUL bytes. Flags: 1 the system time, 2 single lines, 4 the start mark is a regular
// expression (else a time pattern), 8 an operating-system log.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/extract/extractor.h"
#include "core/mavro/file/recorder.h"
#include "core/runtime/clock.h"
#include "fuzz_target.h"

namespace {

namespace ex = agent::mavro::extract;
namespace fs = std::filesystem;

fs::path workDir() {
  static const fuzzing::ScratchDir dir("extractor");
  return dir.path();
}

// A fixed "now", so an input stamps and drops the same records on every run.
class FixedClock : public agent::runtime::Clock {
 public:
  agent::runtime::WallClock::time_point now() const override {
    using namespace std::chrono;
    return sys_days{year{2026} / June / 15} + hours{12};
  }
};

}  // namespace

FUZZ_TARGET(extractor) {
  using namespace std::chrono;
  if (size == 0) return;
  const std::uint8_t flags = data[0];
  auto [timePattern, rest] = fuzzing::split(data + 1, size - 1);
  auto [mark, content] =
      fuzzing::split(reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size());

  const std::string path = (workDir() / "topic.log").string();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  agent::mavro::config::TopicConfig topic;
  topic.LogTopicId = "topic";
  topic.Path = path;
  topic.TimeExtractMode = (flags & 1) != 0 ? ex::SYSTEM_TIME : "TEXT_TIME";
  topic.TimeExtractPattern = std::string(timePattern);
  topic.SingleLineLog = (flags & 2) != 0;
  if ((flags & 4) != 0) {
    topic.MultiLineLogMarkRegex = std::string(mark);
  } else {
    topic.MultiLineLogMarkTimePattern = std::string(mark);
  }
  topic.IsOsLog = (flags & 8) != 0;
  agent::mavro::config::MAVROConfig config;
  config.Groups.push_back({"group", {topic}});

  auto extractors = ex::LoadExtractors(config);
  if (extractors.size() != 1) std::abort();
  ex::Extractor& e = extractors.front();
  if (e.patterns && e.patterns->error) return;  // the topic is skipped

  // The record only receives the position of a batch with nothing to send; it never changes
  // what a later input does.
  static agent::mavro::file::Recorder recorder(agent::mavro::file::RecorderOptions{
      .dir = (workDir() / "record").string(),
      .topicPaths = {},
      .exit = [](int) { std::abort(); },
  });
  static const FixedClock clock;
  const ex::ExtractorOptions opts{
      .recorder = &recorder,
      .clock = clock,
      .localIp = [] { return std::string("127.0.0.1"); },
      .hostName = [] { return std::string("fuzz"); },
  };

  auto read = ex::collectFixedLengthFromOffset(e, path, 0, ex::READ_BUDGET_BYTES);
  agent::mavro::file::FileState state;
  state.FilePath = path;
  e.curCollector = ex::Collector{state, read.offset, std::move(read.logs)};
  agent::mavro::event::EventQueue queue(1);
  e.assemble(opts, queue, {});
  (void)queue.try_recv();
}
