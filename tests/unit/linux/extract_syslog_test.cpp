// Operating-system log topics on Linux are read as files, with the syslog time layout chosen from
// the first record of each batch: a day of month padded with a blank, or two digits.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/extract/extractor.h"
#include "core/mavro/file/recorder.h"
#include "core/utils/text/timepattern.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace {

namespace cfg = agent::mavro::config;
namespace ev = agent::mavro::event;
namespace ex = agent::mavro::extract;
namespace mf = agent::mavro::file;
using namespace std::chrono;

// Turns a full date and time into milliseconds since the epoch, the unit in which both the manual
// clock is set and record times are compared. Text that does not parse marks the test as failed
// but yields 0, so the caller carries on with a value that matches no expected time.
std::uint64_t localMs(const std::string& text) {
  // The pattern carries its year: no current time is needed.
  auto t = agent::utils::Parse("YYYY-MM-DD hh:mm:ss", text, {});
  EXPECT_TRUE(t.has_value()) << text;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(t.value_or(system_clock::time_point{}).time_since_epoch())
          .count());
}

// Both cases go through the same extractors, so a layout picked for the first batch must not stick
// to the second. The records carry no year: with the clock at 10 December 2026, "Dec  9" has to
// come out as 2026-12-09.
TEST(ExtractSyslogTest, PaddedAndTwoDigitDaysAreBothRead) {
  testsupport::TempDir dir("syslog");
  const auto now = system_clock::time_point(milliseconds(localMs("2026-12-10 12:00:00")));
  testsupport::ManualClock clock(now);
  agent::channel::MavroErrorQueue errors;
  mf::Recorder recorder(mf::RecorderOptions{.dir = dir.file("record"),
                                            .topicPaths = {},
                                            .exit = [](int) { ADD_FAILURE() << "exit"; },
                                            .clock = clock});
  ex::Extractors extractors(ex::ExtractorOptions{.recorder = &recorder,
                                                 .errors = &errors,
                                                 .clock = clock,
                                                 .localIp = [] { return std::string(); },
                                                 .hostName = [] { return std::string(); }});
  cfg::MAVROConfig c;
  cfg::TopicConfig os;
  os.LogTopicId = "os";
  os.IsOsLog = true;
  os.SingleLineLog = true;
  os.TimeExtractMode = "TEXT_TIME";
  os.TimeExtractPattern = "YYYY(";  // not used for a system log: neither compiled nor reported
  c.Groups.push_back({"g", {os}});

  // Starts before the first reload, so the checks at the end cover the handling of the unused
  // pattern as well as both reads.
  testsupport::LogCapture logs(agent::logs::mavroLogger());
  struct Case {
    const char* line;
    const char* expected;
  };
  for (const Case k : {Case{"Dec  9 10:00:00 host a\n", "2026-12-09 10:00:00"},
                       Case{"Dec 10 10:00:01 host b\n", "2026-12-10 10:00:01"}}) {
    SCOPED_TRACE(k.line);
    // Index 9 is the last digit of the day: "2026-12-09 ..." gives messages-9 and "2026-12-10 ..."
    // gives messages-0, so each case has a file of its own.
    const std::string path = dir.write(std::string("messages-") + k.expected[9], k.line);
    std::filesystem::last_write_time(path, file_clock::from_sys(now));
    os.Path = path;
    // The group holds a copy of the topic made by push_back, so a new path in `os` has no effect
    // until the copy is replaced.
    c.Groups[0].Topics = {os};
    extractors.ReloadExtractors(c);
    ev::EventQueue queue(1);
    extractors.Extract(queue);
    // Does not wait: the batch has to be in the queue by the time Extract returns.
    auto batch = queue.try_recv();
    ASSERT_TRUE(batch.has_value()) << logs.dump();
    ASSERT_EQ(batch->LogEvent.LogEvents.size(), 1u);
    EXPECT_EQ(batch->LogEvent.LogEvents[0].Time, localMs(k.expected));
  }
  EXPECT_TRUE(logs.at(spdlog::level::err).empty()) << logs.dump();
  EXPECT_TRUE(logs.at(spdlog::level::warn).empty()) << logs.dump();
}

}  // namespace
