// The event-log reader of operating-system topics, driven one tick at a time against an event log
// in memory: where each read starts, how batches are sized and settled, how events are rendered,
// parsed and written as JSON, what is skipped, and the record that keeps the position.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/extract/extractor.h"
#include "core/mavro/file/recorder.h"
#include "core/mavro/oslog/log_collector.h"
#include "core/mavro/oslog/os_log_record.h"
#include "core/mavro/oslog/windows_event.h"
#include "platform/child.h"
#include "platform/process.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "unit/mavro/fake_event_log.h"

namespace {

namespace cfg = agent::mavro::config;
namespace ev = agent::mavro::event;
namespace ex = agent::mavro::extract;
namespace mf = agent::mavro::file;
namespace ol = agent::mavro::oslog;
using namespace std::chrono;
using namespace std::chrono_literals;
using testsupport::FakeEvent;
using testsupport::LogCapture;
using testsupport::TempDir;

// 2026-12-16T10:00:00Z: every tick of these tests happens then.
const system_clock::time_point kNow = system_clock::time_point(1797415200000ms);

// Writes a time the way the events carry it, with seven fraction digits in 100-ns units. floor,
// unlike a cast, leaves a remainder that is not negative, and the zero padding keeps small
// fractions in the right decimal place. 1797412502496 ms plus 2 us leaves 496002000 ns, or 4960020
// units, so the text ends in "09:15:02.4960020Z".
std::string systemTime(system_clock::time_point t) {
  const auto secs = floor<seconds>(t);
  const auto ticks = duration_cast<nanoseconds>(t - secs).count() / 100;  // 100-ns units
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:07}Z", secs, ticks);
}

// The System-channel events of a Windows server, as the system renders them.
FakeEvent serviceControlManager(std::uint64_t id, system_clock::time_point t = kNow - 1h) {
  // The id goes in twice, as the fake log's own position and as EventRecordID in the XML; the two
  // must agree for the id checks of these tests to mean anything. The default time, one hour
  // before kNow, is well inside the seven-day age limit. Doubled braces are fmt's escape for
  // literal ones.
  return FakeEvent{
      id,
      fmt::format("<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
                  "<Provider Name='Service Control Manager' "
                  "Guid='{{555908d1-a6d7-4695-8e1e-26931d2012f4}}' "
                  "EventSourceName='Service Control Manager'/>"
                  "<EventID Qualifiers='16384'>7036</EventID><Version>0</Version><Level>4</Level>"
                  "<Task>0</Task><Opcode>0</Opcode><Keywords>0x8080000000000000</Keywords>"
                  "<TimeCreated SystemTime='{}'/><EventRecordID>{}</EventRecordID><Correlation/>"
                  "<Execution ProcessID='708' ThreadID='7384'/><Channel>System</Channel>"
                  "<Computer>WIN-SRV01</Computer><Security/></System>"
                  "<EventData><Data Name='param1'>Windows Update</Data>"
                  "<Data Name='param2'>running</Data></EventData></Event>",
                  systemTime(t), id),
      "<RenderingInfo Culture='en-US'><Message>The Windows Update service entered the running "
      "state.</Message><Level>Information</Level><Task></Task><Opcode></Opcode>"
      "<Channel>System</Channel><Provider>Microsoft-Windows-Service Control Manager</Provider>"
      "<Keywords><Keyword>Classic</Keyword></Keywords></RenderingInfo>",
      true, std::nullopt};
}

FakeEvent kernelPower(std::uint64_t id, system_clock::time_point t) {
  // The task name holds XML-escaped angle brackets, so a test can follow it through XML decoding
  // and JSON escaping. The time has no default here because the age and time-conversion tests
  // depend on it.
  return FakeEvent{
      id,
      fmt::format(
          "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
          "<Provider Name='Microsoft-Windows-Kernel-Power' "
          "Guid='{{331c3b3a-2005-44c2-ac5e-77220c37d6b4}}'/>"
          "<EventID>41</EventID><Version>8</Version><Level>1</Level><Task>63</Task>"
          "<Opcode>0</Opcode><Keywords>0x8000400000000002</Keywords>"
          "<TimeCreated SystemTime='{}'/><EventRecordID>{}</EventRecordID>"
          "<Correlation ActivityID='{{8f2b6c1e-0d4a-4c3e-9b7a-2e5f1d3c4b6a}}'/>"
          "<Execution ProcessID='4' ThreadID='8'/><Channel>System</Channel>"
          "<Computer>WIN-SRV01.corp.example</Computer><Security UserID='S-1-5-18'/></System>"
          "<EventData><Data Name='BugcheckCode'>0</Data><Data Name='PowerButtonTimestamp'>0</Data>"
          "</EventData></Event>",
          systemTime(t), id),
      "<RenderingInfo Culture='en-US'><Message>The system has rebooted without cleanly shutting "
      "down first.</Message><Level>Critical</Level><Task>(63) &lt;unexpected&gt;</Task>"
      "<Opcode>Info</Opcode><Channel>System</Channel><Provider>Microsoft-Windows-Kernel-Power"
      "</Provider></RenderingInfo>",
      true, std::nullopt};
}

// A third-party source whose message resources are not installed: it cannot be formatted.
FakeEvent unformattable(std::uint64_t id, system_clock::time_point t) {
  // The rendering text is present but marked as not available from the publisher. If it were used
  // after all, the names in the expected JSON would differ. The escaped ampersand in the provider
  // name has to come out decoded, and the level name must be derived from the number 2.
  return FakeEvent{
      id,
      fmt::format("<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
                  "<Provider Name='Backup &amp; Restore' EventSourceName='Backup &amp; Restore'/>"
                  "<EventID Qualifiers='49152'>1001</EventID><Version>0</Version><Level>2</Level>"
                  "<Task>0</Task><Opcode>0</Opcode><Keywords>0x80000000000000</Keywords>"
                  "<TimeCreated SystemTime='{}'/><EventRecordID>{}</EventRecordID>"
                  "<Correlation ActivityID='{{11111111-2222-3333-4444-555555555555}}' "
                  "RelatedActivityID='{{66666666-7777-8888-9999-000000000000}}'/>"
                  "<Execution ProcessID='0' ThreadID='0'/><Channel>System</Channel>"
                  "<Computer>WIN-SRV01</Computer><Security UserID='S-1-5-21-1004336348-1177238915-"
                  "682003330-512'/></System><EventData><Data>disk 2</Data></EventData></Event>",
                  systemTime(t), id),
      "<RenderingInfo Culture='en-US'><Message>never formatted</Message></RenderingInfo>", false,
      std::nullopt};
}

// Both ends are included: serviceEvents(101, 103) gives three events. All of them share the
// default time, so only the id tells them apart.
std::vector<FakeEvent> serviceEvents(std::uint64_t from, std::uint64_t to) {
  std::vector<FakeEvent> out;
  for (std::uint64_t id = from; id <= to; ++id) out.push_back(serviceControlManager(id));
  return out;
}

// The file path set here does not reach the events: for an operating-system topic the first test
// expects the channel name, "System", as the path of an event.
cfg::TopicConfig osTopic(const std::string& id) {
  cfg::TopicConfig t;
  t.LogTopicId = id;
  t.Path = "/var/log/messages";
  t.TimeExtractMode = "SYSTEM_TIME";
  t.SingleLineLog = true;
  t.IsOsLog = true;
  return t;
}

// Reads the id back out of the JSON text as sent. stoull stops at the closing quote, so
// "event_record_id":"48213" gives 48213. A message without the key gives 0, which cannot be
// mistaken for a real id because the parser refuses a record id of 0.
std::uint64_t recordIdIn(const std::string& message) {
  const std::string key = "\"event_record_id\":\"";
  const auto at = message.find(key);
  return at == std::string::npos ? 0 : std::stoull(message.substr(at + key.size()));
}

// Keeps the order of the batch, so comparing the result with range() checks order, gaps and
// duplicates at once.
std::vector<std::uint64_t> recordIds(const ev::FileEvent& b) {
  std::vector<std::uint64_t> out;
  for (const auto& e : b.LogEvent.LogEvents) out.push_back(recordIdIn(e.Message));
  return out;
}

// Includes both ends, to match serviceEvents: events made with the same two numbers compare equal
// to this list.
std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t id = from; id <= to; ++id) out.push_back(id);
  return out;
}

// Wires a real extractor and a real position record to a fake event log, a clock set to kNow and a
// temporary folder. A test puts events in api_, calls start(), then tick(), and settles each
// returned batch with advance() or keep(). Until a batch is settled, the next tick queues nothing
// more for that topic.
class EventLogTest : public testing::Test {
 protected:
  EventLogTest() { makeExtractors(); }
  // A test that expects the recorder to end the process has to check exits_ and clear it before it
  // finishes; in the others a recorded exit is a failure.
  ~EventLogTest() override { EXPECT_TRUE(exits_.empty()); }

  // Also stands in for a restart when called a second time. The new recorder and extractors share
  // only the folder and the fakes with the old ones, so a position they know must have come from
  // the record file.
  void makeExtractors() {
    // The exit hook notes the status instead of ending the process, which lets a test go on and
    // look at what happened after a fatal write error.
    record_ = std::make_unique<ol::WindowsOsLogRecorder>(ol::OsLogRecorderOptions{
        .dir = dir_.file("work"), .exit = [this](int status) { exits_.push_back(status); }});
    extractors_ = std::make_unique<ex::Extractors>(ex::ExtractorOptions{
        .recorder = &files_,
        .errors = &errors_,
        .clock = clock_,
        .localIp = [] { return std::string("10.1.2.3"); },
        .hostName = [] { return std::string("win-srv01"); },
        .osLogRecorder = record_.get(),
        .eventLog = &api_,
    });
  }
  // Puts the topics in a single group, "group-1", the id that the batches later carry. Starting
  // also creates the record file, empty if there was none, and loads the stored positions.
  void start(std::vector<cfg::TopicConfig> topics = {osTopic("topic-os")}) {
    cfg::MAVROConfig c;
    c.Groups.push_back({"group-1", std::move(topics)});
    extractors_->CreateExtractors(c);
  }
  // One tick; every handle it opened is closed again.
  std::vector<ev::FileEvent> tick() {
    // The extraction runs to its end before the queue is drained, so the result holds what this
    // one tick produced, in queue order. Draining a batch does not settle it: the channel stays in
    // progress for that topic until advance() or keep() is called.
    extractors_->ExtractOsLog(queue_);
    EXPECT_EQ(api_.openHandles(), 0u) << "a handle left open by the tick";
    std::vector<ev::FileEvent> out;
    while (auto b = queue_.try_recv()) out.push_back(std::move(*b));
    return out;
  }
  // What the sending task does with a batch the server took, and with one it keeps.
  void advance(const ev::FileEvent& b) {
    // Offset is the last record id the batch covers, so the next read begins after it. For a batch
    // that started at 0 and holds 101 to 103, this stores 103.
    record_->UpdateChannelStateRecordId(b.WindowsOsLogChannelState.Channel, b.Offset,
                                        b.LogEvent.LogTopicId);
  }
  void keep(const ev::FileEvent& b) {
    // Stores the id the read started from, not the one it reached. The position does not move, but
    // the batch counts as settled, so the next tick reads the same events again.
    record_->UpdateChannelStateRecordId(b.WindowsOsLogChannelState.Channel,
                                        b.WindowsOsLogChannelState.RecordId, b.LogEvent.LogTopicId);
  }
  std::string recordFile() const { return testsupport::readText(record_->path()); }
  static std::string recordText(std::uint64_t id) {
    // The exact text of a record with one settled channel. The newline is a separate literal
    // because a raw string would keep the backslash and the n as two characters.
    return R"([{"Channel":"System","RecordId":)" + std::to_string(id) + R"(,"Finished":true}])" +
           "\n";
  }

  // Members are destroyed in reverse order, so the folder, the fake log, the log capture and the
  // exit list outlive the recorder and extractors that refer to them.
  TempDir dir_{"event-log"};
  testsupport::FakeEventLog api_;
  LogCapture log_{agent::logs::mavroLogger()};
  std::vector<int> exits_;
  agent::channel::MavroErrorQueue errors_;
  testsupport::ManualClock clock_{kNow};
  // The position record of file topics lives in the same work folder. Its exit hook does nothing,
  // so exits_ holds only what the event-log recorder asked for.
  mf::Recorder files_{mf::RecorderOptions{
      .dir = dir_.file("work"), .topicPaths = {}, .exit = [](int) {}, .clock = clock_}};
  // The extractors keep a plain pointer to this recorder, so it is declared before them and
  // destroyed after them.
  std::unique_ptr<ol::WindowsOsLogRecorder> record_;
  std::unique_ptr<ex::Extractors> extractors_;
  ev::EventQueue queue_{ev::LOG_EVENT_CHAN_CAPACITY};
};

// --- where reads start and how batches settle ---------------------------------------------------

TEST_F(EventLogTest, TheFirstReadStartsAtTheOldestEventAndLaterReadsResumeAfterTheSettledId) {
  start();
  EXPECT_TRUE(std::filesystem::exists(record_->path())) << "created empty at start-up";
  EXPECT_EQ(recordFile(), "");
  api_.events = serviceEvents(101, 103);

  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  const ev::FileEvent& first = batches[0];
  EXPECT_EQ(api_.queries.front(),
            R"(<QueryList><Query Id="0"><Select Path="System">*</Select></Query></QueryList>)");
  // A channel without a stored state starts from record id 0, which lies below every real id, so
  // the oldest event still in the log is the first one read.
  EXPECT_EQ(
      api_.bookmarks.front(),
      R"(<BookmarkList><Bookmark Channel="System" RecordId="0" IsCurrent="true"/></BookmarkList>)");
  EXPECT_TRUE(first.IsWindowsOsLog);
  EXPECT_EQ(first.WindowsOsLogChannelState.Channel, "System");
  // The batch carries both ends of the read: the start, 0, for a batch the server does not take,
  // and Offset, 103, for one it does. keep() and advance() choose between them.
  EXPECT_EQ(first.WindowsOsLogChannelState.RecordId, 0u);
  EXPECT_EQ(first.Offset, 103u);
  EXPECT_EQ(first.LogEvent.LogTopicId, "topic-os");
  EXPECT_EQ(first.LogEvent.LogGroupId, "group-1");
  EXPECT_EQ(recordIds(first), range(101, 103));
  const ev::Event& e = first.LogEvent.LogEvents.front();
  EXPECT_EQ(e.Path, "System");
  EXPECT_EQ(e.Ip, "10.1.2.3");
  EXPECT_EQ(e.HostName, "win-srv01");
  EXPECT_EQ(e.LineNumber, 0u);
  // The time of an event comes from its TimeCreated element, converted to milliseconds, and not
  // from the clock at the tick.
  EXPECT_EQ(e.Time, static_cast<std::uint64_t>(
                        duration_cast<milliseconds>((kNow - 1h).time_since_epoch()).count()));
  EXPECT_EQ(recordFile(), "") << "a batch in flight is not stored";
  // In memory the channel is marked unfinished with its old position. The file stays untouched
  // until the batch is settled, so a process that stopped here would read the events again rather
  // than lose them.
  EXPECT_EQ(record_->States(), (std::vector<ev::WindowsOsLogChannelState>{{"System", 0, false}}));
  EXPECT_TRUE(
      log_.has(spdlog::level::debug, "Channel [System], start record id is 0, end record is 103."));

  advance(first);
  EXPECT_EQ(recordFile(), recordText(103));
  api_.events.push_back(serviceControlManager(104));
  api_.events.push_back(serviceControlManager(105));
  batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(
      api_.bookmarks.back(),
      R"(<BookmarkList><Bookmark Channel="System" RecordId="103" IsCurrent="true"/></BookmarkList>)");
  // The bookmark names the last settled event, 103, and reading goes on after it: the batch starts
  // from 103 but its first event is 104.
  EXPECT_EQ(batches[0].WindowsOsLogChannelState.RecordId, 103u);
  EXPECT_EQ(recordIds(batches[0]), range(104, 105));
  advance(batches[0]);

  // With nothing after 105 there is no batch to settle, so the channel must not be left marked as
  // unfinished.
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(log_.has(spdlog::level::debug, "No newest data return."));
  EXPECT_EQ(recordFile(), recordText(105)) << "a read with nothing new leaves the file";

  // A restart resumes from the file.
  makeExtractors();
  // The new recorder has no state until start() loads the file. The channel comes back finished at
  // 105, which lets the first tick read at once.
  start();
  EXPECT_EQ(record_->States(), (std::vector<ev::WindowsOsLogChannelState>{{"System", 105, true}}));
  api_.events.push_back(serviceControlManager(106));
  batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(recordIds(batches[0]), range(106, 106));
}

TEST_F(EventLogTest, AnUnsettledBatchIsNotQueuedAgainAndAKeptOneIsReadAgainFromItsStart) {
  start();
  api_.events = serviceEvents(1, 3);
  auto first = tick();
  ASSERT_EQ(first.size(), 1u);
  // The sending task has not settled it yet (blocked): the same events are not queued twice.
  api_.events.push_back(serviceControlManager(4));
  // Event 4 is new, yet it is not queued alone either: while the batch of 1 to 3 is open, its
  // outcome decides where the next read starts.
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(log_.has(spdlog::level::debug,
                       "The last batch of channel [System] for the topic [topic-os] is not "
                       "settled yet."))
      << log_.dump();

  // Settling at the start id writes 0 as a finished position. The next read therefore covers 1 to
  // 3 again, and also takes event 4, which arrived in between.
  keep(first[0]);
  EXPECT_EQ(recordFile(), recordText(0));
  auto kept = tick();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].WindowsOsLogChannelState.RecordId, 0u);
  EXPECT_EQ(recordIds(kept[0]), range(1, 4));
  advance(kept[0]);
  EXPECT_TRUE(tick().empty());
}

TEST_F(EventLogTest, ManyNewEventsGoInBatchesOf500) {
  start();
  api_.events = serviceEvents(1, 1200);
  std::vector<std::size_t> sizes;
  // 1200 events need three ticks, 500 + 500 + 200. The fourth shows that nothing is left over or
  // sent twice.
  for (int i = 0; i < 4; ++i) {
    for (const auto& b : tick()) {
      sizes.push_back(b.LogEvent.LogEvents.size());
      // Without settling here, the second tick would be held back and the sizes would stop at the
      // first 500.
      advance(b);
    }
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 200}));
  EXPECT_EQ(recordFile(), recordText(1200));
}

TEST_F(EventLogTest, TwoOperatingSystemTopicsReadTheSharedPositionAndQueueABatchEach) {
  start({osTopic("topic-a"), osTopic("topic-b")});
  api_.events = serviceEvents(7, 9);
  // Both topics read in the same tick from the same start. The open batch of topic-a does not hold
  // back topic-b, because open batches are tracked by topic while the position is kept by channel.
  auto batches = tick();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].LogEvent.LogTopicId, "topic-a");
  EXPECT_EQ(batches[1].LogEvent.LogTopicId, "topic-b");
  for (const auto& b : batches) EXPECT_EQ(recordIds(b), range(7, 9));
  EXPECT_EQ(record_->States().size(), 1u) << "one state per channel";
}

TEST_F(EventLogTest, ABatchTooLargeForTheTransportIsHalvedDownToOne) {
  start();
  api_.events = serviceEvents(1, 300);
  // The fake refuses requests for more than 100 events. Integer halving goes 500, 250, 125, 62,
  // and 62 is the first size that passes. Events 63 to 300 stay in the log for later ticks.
  api_.transportLimit = 100;
  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(api_.batchSizes, (std::vector<std::size_t>{500, 250, 125, 62}));
  EXPECT_EQ(recordIds(batches[0]), range(1, 62));
  EXPECT_EQ(api_.bookmarks.size(), 4u) << "subscribed again after each refusal";
  // Each new subscription starts again from the settled position, so a refused request cannot
  // cause events to be passed over.
  for (const auto& b : api_.bookmarks) EXPECT_NE(b.find("RecordId=\"0\""), std::string::npos) << b;

  // Nothing small enough: the read fails for this tick, the position stays.
  advance(batches[0]);
  // No size can pass now. The halving reaches 1, then 0, and a size of 0 is what ends the loop
  // with the logged error.
  api_.transportLimit = 0;
  api_.batchSizes.clear();
  EXPECT_TRUE(tick().empty());
  // The tick begins at 500 again, not at the 62 that worked before: a reduced size lasts for one
  // read only.
  EXPECT_EQ(api_.batchSizes, (std::vector<std::size_t>{500, 250, 125, 62, 31, 15, 7, 3, 1}));
  EXPECT_TRUE(log_.has(spdlog::level::err,
                       "Failed to read windows os log error: maxHandles must be greater than 0"));
  EXPECT_EQ(recordFile(), recordText(62));
}

TEST_F(EventLogTest, EventLogFailuresQueueNothingAndKeepThePosition) {
  const agent::platform::EventLogError denied{5, "Access is denied. (5)"};
  struct Case {
    const char* name;
    // A pointer to a member of the fake, so one loop can switch on a different failure for each
    // case.
    std::optional<agent::platform::EventLogError> testsupport::FakeEventLog::*failure;
    std::vector<std::string> logged;
  };
  // Each case expects two errors in this order: the step that failed, then the collector that
  // could not be opened. The whole list is compared, so an additional error line fails the test
  // too.
  const std::vector<Case> cases = {
      {"bookmark",
       &testsupport::FakeEventLog::bookmarkError,
       {"Failed to create book mark, error: Access is denied. (5)",
        "Failed to open windows log collector, error: Access is denied. (5)"}},
      {"signal",
       &testsupport::FakeEventLog::signalError,
       {"Failed to create event, error: Access is denied. (5)",
        "Failed to open windows log collector, error: Access is denied. (5)"}},
      {"subscribe",
       &testsupport::FakeEventLog::subscribeError,
       {"Failed to subscribe, error: Access is denied. (5)",
        "Failed to open windows log collector, error: Access is denied. (5)"}},
  };
  start();
  api_.events = serviceEvents(1, 2);
  // Settles position 2 first, so the checks below can tell a kept position from an empty record.
  advance(tick().at(0));
  api_.events.push_back(serviceControlManager(3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the list of errors does not include those of the cases
    // before it.
    LogCapture log(agent::logs::mavroLogger());
    api_.*c.failure = denied;
    EXPECT_TRUE(tick().empty());
    EXPECT_EQ(log.at(spdlog::level::err), c.logged);
    EXPECT_EQ(recordFile(), recordText(2));
    // Cleared before the next case, as two failures at once would report only whichever step comes
    // first.
    api_.*c.failure = std::nullopt;
  }
  // The failed ticks queued no batch that could be settled, so they must also have released the
  // channel. Otherwise this tick would be held back as unsettled instead of reading event 3.
  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u) << "the channel goes on once the failure is gone";
  EXPECT_EQ(recordIds(batches[0]), range(3, 3));
}

// --- events as sent -----------------------------------------------------------------------------

TEST_F(EventLogTest, EachEventIsSentAsItsFlatJsonRecord) {
  start();
  // The extra 2 us are below the millisecond and must be cut off: the time_created expected below
  // is 1797412502496. The second event has the same time without them.
  api_.events = {kernelPower(48213, system_clock::time_point(1797412502496ms) + 2us),
                 unformattable(48214, system_clock::time_point(1797412502496ms))};
  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].LogEvent.LogEvents.size(), 2u);
  EXPECT_EQ(
      batches[0].LogEvent.LogEvents[0].Message,
      R"({"provider_name":"Microsoft-Windows-Kernel-Power","event_source_name":"","event_id":"41",)"
      R"("version":"8","level":"Critical","task":"(63) \u003cunexpected\u003e","op_code":"Info",)"
      R"("time_created":1797412502496,"event_record_id":"48213",)"
      R"("activity_id":"{8f2b6c1e-0d4a-4c3e-9b7a-2e5f1d3c4b6a}","related_activity_id":"",)"
      R"("process_id":"4","thread_id":"8","channel":"System","host_name":"WIN-SRV01.corp.example",)"
      R"("user_id":"S-1-5-18"})");
  // Its publisher cannot format it: the plain XML carries no task or opcode names.
  EXPECT_EQ(
      batches[0].LogEvent.LogEvents[1].Message,
      R"({"provider_name":"Backup \u0026 Restore","event_source_name":"Backup \u0026 Restore",)"
      R"("event_id":"1001","version":"0","level":"Error","task":"","op_code":"",)"
      R"("time_created":1797412502496,"event_record_id":"48214",)"
      R"("activity_id":"{11111111-2222-3333-4444-555555555555}",)"
      R"("related_activity_id":"{66666666-7777-8888-9999-000000000000}","process_id":"0",)"
      R"("thread_id":"0","channel":"System","host_name":"WIN-SRV01",)"
      R"("user_id":"S-1-5-21-1004336348-1177238915-682003330-512"})");
  EXPECT_EQ(batches[0].LogEvent.LogEvents[1].Time, 1797412502496u);
  // Formatting is tried for both events, and the plain rendering follows only for the second.
  EXPECT_EQ(api_.formatCalls, 2u);
  EXPECT_EQ(api_.renderCalls, 1u) << "the plain XML only where formatting failed";
}

TEST(WindowsEventTest, LevelsAreNamed) {
  // 0 and 4 share a name, and numbers above 5 give an empty name rather than an error. The value
  // 255 covers the top of a one-byte level.
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "Information"}, {1, "Critical"}, {2, "Error"}, {3, "Warning"},
      {4, "Information"}, {5, "Verbose"},  {6, ""},      {255, ""}};
  for (const auto& [level, name] : cases) EXPECT_EQ(ol::levelName(level), name) << level;
}

TEST(WindowsEventTest, ParsingTakesWhatIsThereAndRefusesWhatCannotBeRead) {
  const std::string open = "<Event><System>";
  const std::string close = "</System></Event>";
  // Only a record id, plus elements and attributes the schema does not have.
  auto minimal = ol::ParseWindowsEventFromXML(
      open + "<EventRecordID> 9 </EventRecordID><Provider Name='p' Extra='x'/><Unknown a='1'/>" +
      close);
  ASSERT_TRUE(minimal.has_value()) << minimal.error().message();
  const ol::WindowsSystemEvent& flat = minimal->record;
  EXPECT_EQ(flat.RecordId, "9");
  EXPECT_EQ(flat.ProviderName, "p");
  EXPECT_EQ(flat.EventId, "0");
  EXPECT_EQ(flat.Level, "Information") << "an absent level is 0";
  EXPECT_EQ(flat.TimeCreated, 0);
  EXPECT_EQ(flat.HostName, "");
  // A time with an offset and a fraction of any length.
  auto offset = ol::ParseWindowsEventFromXML(
      open + "<TimeCreated SystemTime='2026-12-16T17:15:02.4+08:00'/><EventRecordID>1" +
      "</EventRecordID>" + close);
  ASSERT_TRUE(offset.has_value());
  // 17:15:02.4 at +08:00 is 09:15:02.4 UTC. The single digit .4 means 400 ms, not 4, which gives
  // the 400 at the end of the expected value.
  EXPECT_EQ(offset->record.TimeCreated, 1797412502400);

  // The last four entries have a valid root and record id, so only the named flaw can be the
  // reason for refusing them. February 30 is well-formed as text and fails only as a calendar
  // date.
  const std::vector<std::pair<const char*, std::string>> refused = {
      {"not XML", "<Event><System>"},
      {"another root", "<Record><EventRecordID>1</EventRecordID></Record>"},
      {"no record id", open + "<EventID>7036</EventID>" + close},
      {"a record id of 0", open + "<EventRecordID>0</EventRecordID>" + close},
      {"a number that is not one",
       open + "<EventID>70x</EventID><EventRecordID>1</EventRecordID>" + close},
      {"a negative thread id",
       open + "<Execution ThreadID='-1'/><EventRecordID>1</EventRecordID>" + close},
      {"a time that is not one",
       open + "<TimeCreated SystemTime='yesterday'/><EventRecordID>1</EventRecordID>" + close},
      {"an impossible date",
       open + "<TimeCreated SystemTime='2026-02-30T00:00:00Z'/><EventRecordID>1</EventRecordID>" +
           close},
  };
  for (const auto& [name, xml] : refused) {
    auto parsed = ol::ParseWindowsEventFromXML(xml);
    ASSERT_FALSE(parsed.has_value()) << name;
    // rfind with position 0 tests for a prefix. The message must quote the whole XML; the reason
    // after it is left open.
    EXPECT_EQ(parsed.error().message().rfind("Failed to unmarshal XML='" + xml + "'. ", 0), 0u)
        << name << ": " << parsed.error().message();
  }
}

TEST_F(EventLogTest, AnEventLargerThanTheBufferGrowsItAndTextThatIsNotUtf16IsReplaced) {
  start();
  FakeEvent big = serviceControlManager(1);
  // 1,500,000 characters take about 3 MB as UTF-16, more than the reader's first buffer holds, so
  // the first attempt has to fail and report the size needed.
  big.renderingInfo = "<RenderingInfo><Message>" + std::string(1500000, 'x') +
                      "</Message><Task>Big</Task></RenderingInfo>";
  FakeEvent broken = serviceControlManager(2);
  std::string raw = testsupport::FakeEventLog::utf16(broken.xml);
  const std::string host = testsupport::FakeEventLog::utf16("WIN-SRV01");
  // The search leaves out the last two bytes of the converted name, one UTF-16 unit, since only
  // the position of the "W" is needed.
  const std::size_t at = raw.find(host.substr(0, host.size() - 2));
  ASSERT_NE(at, std::string::npos);
  // The text is little-endian, so the second byte of a unit is its high byte: 57 00 for "W"
  // becomes 57 D8, or U+D857. The "I" after it is no low surrogate, so the unit has no partner and
  // must come out as U+FFFD, EF BF BD in UTF-8.
  raw[at + 1] = '\xD8';  // "W" becomes an unpaired high surrogate
  broken.rawUtf16 = raw;
  api_.events = {big, broken};

  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].LogEvent.LogEvents.size(), 2u);
  EXPECT_NE(batches[0].LogEvent.LogEvents[0].Message.find(R"("task":"Big")"), std::string::npos);
  // Sizes are in bytes. The rendering text is plain ASCII, so each of its characters adds two
  // bytes to the converted event XML.
  const std::size_t needed =
      testsupport::FakeEventLog::utf16(big.xml).size() + 2 * big.renderingInfo.size();
  EXPECT_EQ(api_.renderBufferSizes,
            (std::vector<std::size_t>{ol::RENDER_BUFFER_BYTES, needed, needed}))
      << "grown to exactly what was asked, and kept for the next event";
  EXPECT_NE(batches[0].LogEvent.LogEvents[1].Message.find("\"host_name\":\"\xEF\xBF\xBDIN-SRV01\""),
            std::string::npos)
      << batches[0].LogEvent.LogEvents[1].Message;
}

// --- what is skipped ----------------------------------------------------------------------------

TEST_F(EventLogTest, UnreadableEventsAreSkippedWithoutStoppingTheChannel) {
  start();
  FakeEvent notXml = serviceControlManager(2);
  notXml.xml = "<Event><System>";
  // With formatting off, the reader falls back to the plain XML, and that is the text cut short
  // here.
  notXml.publisherFormats = false;
  FakeEvent noRecordId = serviceControlManager(3);
  noRecordId.xml = "<Event><System><EventID>7036</EventID></System></Event>";
  api_.events = {serviceControlManager(1), notXml, noRecordId, serviceControlManager(4), notXml};
  // The copy at the end still has id 2, so it gets its own id to keep the log in rising order.
  api_.events.back().id = 5;
  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(recordIds(batches[0]), (std::vector<std::uint64_t>{1, 4}));
  EXPECT_EQ(batches[0].Offset, 4u) << "past the skipped events before the last parsed one only";
  advance(batches[0]);

  // The unreadable event left at the end is met alone at the next tick and passed over then, so
  // a channel never stalls on events that cannot be read.
  EXPECT_TRUE(tick().empty());
  // Only event 5 is left, and nothing in it can be sent. With no batch to settle, the reader moves
  // the position to 5 and writes the file itself.
  EXPECT_TRUE(log_.has(spdlog::level::warn,
                       "1 events of channel [System] could not be rendered or parsed and are "
                       "skipped, up to record id 5."));
  EXPECT_EQ(recordFile(), recordText(5));
  api_.events.push_back(serviceControlManager(6));
  auto next = tick();
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(recordIds(next[0]), range(6, 6));
}

TEST_F(EventLogTest, EventsOlderThanSevenDaysAreDroppedAndPassedOver) {
  start();
  // One event is a second over the limit and the other a full day. Both are dropped, and the
  // position moves to the highest id, 2, even though that event is the older one.
  api_.events = {kernelPower(1, kNow - 24h * 7 - 1s), kernelPower(2, kNow - 24h * 8)};
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(log_.has(spdlog::level::warn, "The logs are ignored due to time invalid."));
  EXPECT_EQ(recordFile(), recordText(2));
  // One second inside the limit, so together with event 1 this pins the limit to within two
  // seconds.
  api_.events.push_back(kernelPower(3, kNow - 24h * 7 + 1s));
  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(recordIds(batches[0]), range(3, 3));
}

TEST_F(EventLogTest, AfterTheLogIsClearedItIsReadFromItsNewStart) {
  start();
  api_.events = serviceEvents(4998, 5000);
  advance(tick().at(0));
  api_.events = serviceEvents(1, 3);  // cleared; record ids begin again
  auto batches = tick();
  ASSERT_EQ(batches.size(), 1u);
  // The batch still names the old position, 5000, as its start, while its Offset is 3. Settling it
  // therefore moves the stored position down, which the recorder has to accept.
  EXPECT_EQ(batches[0].WindowsOsLogChannelState.RecordId, 5000u);
  EXPECT_EQ(recordIds(batches[0]), range(1, 3));
  EXPECT_TRUE(log_.has(spdlog::level::warn,
                       "The record ids of channel [System] went back from 5000 to 1: the log was "
                       "cleared, so it is read from its new start."));
  advance(batches[0]);
  EXPECT_EQ(recordFile(), recordText(3));
  EXPECT_TRUE(tick().empty()) << "nothing settled is sent again";
}

// --- the record ---------------------------------------------------------------------------------

TEST_F(EventLogTest, ARecordThatCannotBeDecodedGivesWhatItHoldsAndAWarning) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<ev::WindowsOsLogChannelState> states;
    bool warned;
  };
  // A stored Finished of false is loaded as true: no batch can be in flight right after loading,
  // and a channel left unfinished would have no batch to settle it. Keys match in any case. A
  // damaged entry, such as a record id given as text, is dropped with a warning while the good
  // ones stay.
  const std::vector<Case> cases = {
      {"empty, as created at start-up", "", {}, true},
      {"not JSON", "{{{", {}, true},
      {"an object", R"({"Channel":"System","RecordId":3})", {}, true},
      {"null", "null", {}, false},
      {"whole",
       R"([{"Channel":"System","RecordId":7,"Finished":false}])"
       "\n",
       {{"System", 7, true}},
       false},
      {"keys in another case, one entry damaged",
       R"([{"channel":"System","recordid":7},{"Channel":"Application","RecordId":"8"},5])",
       {{"System", 7, true}},
       true},
  };
  // This test does not call start(), so it has to make the folder that the record is written to.
  std::filesystem::create_directories(dir_.file("work"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(agent::logs::mavroLogger());
    testsupport::writeText(record_->path(), c.text);
    // Loading again on the same recorder must replace the states of the case before, or the cases
    // that expect none would still see channel System.
    record_->InitRecord();
    EXPECT_EQ(record_->States(), c.states);
    EXPECT_EQ(log.has(spdlog::level::warn,
                      "Failed to decode windows os log record and reset states to empty"),
              c.warned);
    EXPECT_EQ(testsupport::readText(record_->path()), c.text) << "loading never rewrites";
  }
}

TEST_F(EventLogTest, ARecordThatCannotBeRewrittenEndsTheProcess) {
  start();
  api_.events = serviceEvents(1, 1);
  const auto batch = tick().at(0);
  // Puts a plain file where the work folder was, so that opening anything below that path fails on
  // every platform.
  std::filesystem::remove_all(dir_.file("work"));
  testsupport::writeText(dir_.file("work"), "a file where the folder was");
  advance(batch);
  EXPECT_EQ(exits_, std::vector<int>{1});
  EXPECT_TRUE(
      log_.anyStartsWith(spdlog::level::err, "Failed to open windows os log record file : "));
  // Emptied after the check, because the destructor of the fixture treats any recorded exit as a
  // failure.
  exits_.clear();
}

// The record survives the process being killed at any instant, between writing and replacing
// too: OsLogRecordChild rewrites it in a child process until the test kills it.
constexpr const char* kCrashChildDir = "AGENT_TEST_OS_LOG_RECORD_CHILD";
constexpr int kChannels = 300;  // a record large enough that kills land inside a rewrite
// Written by the child once it rewrites: the test never opens the record while the child runs,
// since on Windows an open handle on the record can make the replacing rename fail.
constexpr const char* kRewritingMark = "rewriting";

// The DISABLED_ prefix keeps this out of ordinary runs. If disabled tests are switched on by hand,
// the missing environment variable skips it, so the endless loop below starts only when a folder
// is given.
TEST(OsLogRecordChild, DISABLED_RewriteUntilKilled) {
  const char* dir = std::getenv(kCrashChildDir);
  if (dir == nullptr) GTEST_SKIP() << "run by OsLogRecordCrash only";
  // A failed write ends the child at once with status 3. The parent then sees a child that ended
  // by itself instead of one that was killed.
  ol::WindowsOsLogRecorder rec(
      ol::OsLogRecorderOptions{.dir = dir, .exit = [](int) { std::_Exit(3); }});
  rec.InitRecord();
  if (rec.States().empty()) {
    // Settled channels, as a record read back after a restart holds them.
    for (int c = 0; c < kChannels; ++c) {
      // beginRead creates the channel's state and marks it as being read; the update right after
      // settles it at 0. Later children find all the channels in the file and skip this loop.
      const std::string channel = "Channel-" + std::to_string(c);
      (void)rec.beginRead(channel, "topic");
      rec.UpdateChannelStateRecordId(channel, 0, "topic");
    }
  }
  // Goes on one above the id that the previous child left, so the id of the first channel rises
  // from one kill to the next.
  std::uint64_t id = rec.States().front().RecordId + 1;
  rec.UpdateChannelStateRecordId("Channel-0", id, "topic");
  // Written only after one full rewrite by this child has finished. Once the mark exists, the
  // record is sure to hold an id above the last one the parent saw, even if the kill comes at
  // once.
  testsupport::writeText(std::filesystem::path(dir) / kRewritingMark, "");
  for (++id;; ++id) rec.UpdateChannelStateRecordId("Channel-0", id, "topic");
}

TEST(OsLogRecordCrash, AKillAtAnyInstantLeavesAWholeRecord) {
  TempDir dir("os-log-crash");
  const std::string record = dir.file(ol::OS_LOG_RECORD_FILE);
  // The seed is random, and the trace prints it with a failure. It repeats only the delays, not
  // the exact instant at which a kill lands.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delayUs(0, 3000);
  std::uint64_t lastId = 0;
  for (int kill = 0; kill < 6; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    const std::string mark = dir.file(kRewritingMark);
    // A mark left by the child before would end the wait below at once, and the new child could be
    // killed before it had rewritten anything.
    std::filesystem::remove(mark);
    auto child = agent::platform::Child::start(agent::platform::ChildOptions{
        .argv = {agent::platform::executablePath(), "--gtest_also_run_disabled_tests",
                 "--gtest_filter=OsLogRecordChild.DISABLED_RewriteUntilKilled"},
        .workingDirectory = {},
        // Sharding inherited from a CI run could leave the child with no test to run.
        .extraEnv = {std::string(kCrashChildDir) + "=" + dir.str(), "GTEST_TOTAL_SHARDS=1",
                     "GTEST_SHARD_INDEX=0"},
    });
    ASSERT_TRUE(child.has_value()) << child.error();
    const bool rewriting =
        testsupport::waitUntil([&] { return std::filesystem::exists(mark); }, 30s);
    // Up to 3 ms of delay spreads the kills over different moments of the rewriting loop.
    if (rewriting) std::this_thread::sleep_for(microseconds(delayUs(rng)));
    (void)(*child)->kill();
    auto result = (*child)->wait(30s);
    ASSERT_TRUE(result.has_value());
    // Checked only after the child was killed and waited for, so no process is left behind and its
    // output can be shown in the message.
    ASSERT_TRUE(rewriting) << "the child never rewrote the record; it ended with "
                           << result->exitCode << (result->killed ? " (killed)" : "") << ": "
                           << result->stdoutText << result->stderrText;
    EXPECT_TRUE(result->killed) << "the child ended by itself with " << result->exitCode;

    const std::string text = testsupport::readText(record);
    const ol::DecodedChannelStates decoded = ol::decodeChannelStates(text);
    ASSERT_FALSE(decoded.error.has_value()) << *decoded.error << " in " << text.size() << " bytes";
    ASSERT_EQ(decoded.states.size(), static_cast<std::size_t>(kChannels));
    // Encoding the decoded states must give the same bytes, which shows that the file has no
    // remains of a longer or half-written text.
    EXPECT_EQ(text, ol::encodeChannelStates(decoded.states));
    // Channel-0 was created first and the order is kept, so it is the front entry. A record that
    // was whole but older than the last rewrite seen would fail here.
    EXPECT_GT(decoded.states[0].RecordId, lastId) << "each child settled further";
    lastId = decoded.states[0].RecordId;
  }
}

}  // namespace
