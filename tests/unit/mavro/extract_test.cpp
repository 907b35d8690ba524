// The log extractors driven one tick at a time against real files and a real collection record:
// which file is read, how far, how records are numbered and stamped, what is dropped or cut, and
// how a tick waits on a full queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mavro/config/mavro_config.h"
#include "core/mavro/event/log_event.h"
#include "core/mavro/extract/extraction_task.h"
#include "core/mavro/extract/extractor.h"
#include "core/mavro/file/recorder.h"
#include "core/utils/text/timepattern.h"
#include "platform/build_info.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
namespace cfg = agent::mavro::config;
namespace ev = agent::mavro::event;
namespace ex = agent::mavro::extract;
namespace mf = agent::mavro::file;
using namespace std::chrono;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;

void append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

void setModified(const std::string& path, system_clock::time_point t) {
  fs::last_write_time(path, file_clock::from_sys(t));
}

system_clock::time_point localTime(const std::string& text) {
  // The pattern carries its year: no current time is needed.
  auto t = agent::utils::Parse("YYYY-MM-DD hh:mm:ss", text, {});
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(system_clock::time_point{});
}

std::uint64_t ms(system_clock::time_point t) {
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(t.time_since_epoch()).count());
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

cfg::TopicConfig topic(const std::string& id, const std::string& path,
                       const std::string& mode = "SYSTEM_TIME", const std::string& pattern = "") {
  cfg::TopicConfig t;
  t.LogTopicId = id;
  t.Path = path;
  t.TimeExtractMode = mode;
  t.TimeExtractPattern = pattern;
  t.SingleLineLog = true;
  return t;
}

class ExtractTest : public testing::Test {
 protected:
  ExtractTest() { make(); }
  // A new recorder and extractors on the same record folder: the agent after a restart.
  void make() {
    extractors_.reset();
    recorder_ = std::make_unique<mf::Recorder>(mf::RecorderOptions{
        .dir = dir_.file("record"),
        .topicPaths = [this] { return extractors_->topicPaths(); },
        .exit = [this](int status) { exits_.push_back(status); },
        .clock = clock_,
    });
    extractors_ = std::make_unique<ex::Extractors>(ex::ExtractorOptions{
        .recorder = recorder_.get(),
        .errors = &errors_,
        .clock = clock_,
        .localIp = [] { return std::string("10.1.2.3"); },
        .hostName = [] { return std::string("box"); },
    });
  }
  ~ExtractTest() override { EXPECT_TRUE(exits_.empty()); }

  cfg::MAVROConfig config(std::vector<cfg::TopicConfig> topics) const {
    cfg::MAVROConfig c;
    c.Groups.push_back({"group-1", std::move(topics)});
    return c;
  }
  void start(std::vector<cfg::TopicConfig> topics) {
    extractors_->CreateExtractors(config(std::move(topics)));
    extractors_->InitExtractorsFilesOffset();
  }
  // A tick that must queue at most one batch.
  std::optional<ev::FileEvent> tick() {
    auto all = tickAll();
    EXPECT_LE(all.size(), 1u) << "more than one batch";
    if (all.empty()) return std::nullopt;
    return std::move(all.front());
  }
  // Every batch one tick queues, in order.
  std::vector<ev::FileEvent> tickAll() {
    extractors_->Extract(queue_);
    std::vector<ev::FileEvent> out;
    while (auto b = queue_.try_recv()) out.push_back(std::move(*b));
    return out;
  }
  // What the sender does with a batch the server took.
  void commit(const ev::FileEvent& b) {
    recorder_->UpdateRecord(b.FileState, b.Offset,
                            b.FileState.LineNumber + b.LogEvent.LogEvents.size());
  }
  std::vector<std::string> messages(const ev::FileEvent& b) const {
    std::vector<std::string> out;
    for (const auto& e : b.LogEvent.LogEvents) out.push_back(e.Message);
    return out;
  }
  std::optional<mf::FileState> recorded(const std::string& path) const {
    auto s = mf::examineFile(path);
    if (!s) return std::nullopt;
    return recorder_->FileStateExistInRecord(*s);
  }

  TempDir dir_{"extract"};
  // Starts at the machine's time, so the files the tests write are fresh.
  testsupport::ManualClock clock_{time_point_cast<milliseconds>(system_clock::now())};
  agent::channel::MavroErrorQueue errors_;
  std::vector<int> exits_;
  std::unique_ptr<mf::Recorder> recorder_;
  std::unique_ptr<ex::Extractors> extractors_;
  ev::EventQueue queue_{ev::LOG_EVENT_CHAN_CAPACITY};
};

// ---- choosing and reading files ----

TEST_F(ExtractTest, SixThousandLinesGoInTwoBatchesWithContinuingLineNumbers) {
  start({topic("t1", dir_.file("app*.log"))});
  // Created after start-up: read from its start although the topic stamps the collection time.
  std::string text;
  for (int i = 1; i <= 6000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string path = dir_.write("app.log", text);
  const std::uint64_t firstBytes = text.find("line 5001\n");

  auto first = tick();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->LogEvent.LogEvents.size(), 5000u);
  EXPECT_EQ(first->Offset, firstBytes);
  EXPECT_EQ(first->FileState.OffSet, 0u);
  EXPECT_FALSE(first->IsWindowsOsLog);
  EXPECT_EQ(first->LogEvent.LogTopicId, "t1");
  EXPECT_EQ(first->LogEvent.LogGroupId, "group-1");
  const ev::Event& e1 = first->LogEvent.LogEvents.front();
  EXPECT_EQ(e1.Message, "line 1\n");
  EXPECT_EQ(e1.LineNumber, 1u);
  EXPECT_EQ(e1.Time, ms(clock_.now()));
  EXPECT_EQ(e1.Path, path);
  EXPECT_EQ(e1.Ip, "10.1.2.3");
  EXPECT_EQ(e1.HostName, "box");
  EXPECT_EQ(first->LogEvent.LogEvents.back().LineNumber, 5000u);

  // In flight: nothing more until the batch is committed.
  EXPECT_FALSE(tick().has_value());
  commit(*first);

  auto second = tick();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->LogEvent.LogEvents.size(), 1000u);
  EXPECT_EQ(second->LogEvent.LogEvents.front().Message, "line 5001\n");
  EXPECT_EQ(second->LogEvent.LogEvents.front().LineNumber, 5001u);
  EXPECT_EQ(second->LogEvent.LogEvents.back().LineNumber, 6000u);
  EXPECT_EQ(second->FileState.OffSet, firstBytes);
  EXPECT_EQ(second->Offset, text.size());
  commit(*second);
  EXPECT_FALSE(tick().has_value());
}

TEST_F(ExtractTest, SystemTimeTopicStartsUnseenFilesAtTheirEndAndKnownFilesWhereTheyWere) {
  const std::string unseen = dir_.write("logs/unseen.log", "old 1\nold 2\n");
  const std::string known = dir_.write("logs/known.log", "first\nsecond\n");
  setModified(known, clock_.now() - 1h);  // the older: read first
  {
    auto s = mf::examineFile(known);
    ASSERT_TRUE(s.has_value());
    recorder_->UpdateRecord(*s, 6, 1);  // "first\n" was sent before the restart
  }
  LogCapture logs(agent::logs::mavroLogger());
  start({topic("t1", dir_.file("logs/*.log"))});
  // Named as listed: with the platform's separators.
  const auto listed = std::filesystem::path(unseen).make_preferred().string();
  EXPECT_TRUE(
      logs.has(spdlog::level::info, "New file [" + listed + "] need to collect from offset [12]"))
      << logs.dump();
  EXPECT_FALSE(logs.contains("known.log] need to collect"));

  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(messages(*batch), std::vector<std::string>{"second\n"});
  EXPECT_EQ(batch->LogEvent.LogEvents[0].LineNumber, 2u);
  commit(*batch);
  EXPECT_FALSE(tick().has_value());  // the unseen file's old content is skipped

  append(unseen, "new 1\n");
  batch = tick();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(messages(*batch), std::vector<std::string>{"new 1\n"});
}

// A system-time topic starts the files it has never seen at their end when the agent starts. A
// file found while running is read from its start, so it is recorded at once: killed before its
// first batch is settled, the agent must not take it for a file never seen.
TEST_F(ExtractTest, AFileFoundWhileRunningIsRecordedAtOnceSoARestartReadsItFromItsStart) {
  start({topic("t1", dir_.file("logs/*.log"))});
  const std::string found = dir_.write("logs/found.log", "one\ntwo\n");
  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  auto s = recorded(found);
  ASSERT_TRUE(s.has_value()) << "not in the record before its batch is settled";
  EXPECT_EQ(s->OffSet, 0u);

  make();  // killed with the batch unsettled, and started again
  start({topic("t1", dir_.file("logs/*.log"))});
  auto again = tick();
  ASSERT_TRUE(again.has_value()) << "the file was taken as never seen and started at its end";
  EXPECT_EQ(messages(*again), (std::vector<std::string>{"one\n", "two\n"}));
}

TEST_F(ExtractTest, OlderFileFirstInOneTickAndAFileInFlightIsPassedOver) {
  start({topic("t1", dir_.file("*.log"))});
  const std::string newer = dir_.write("a-newer.log", "n1\n");
  const std::string older = dir_.write("b-older.log", "o1\n");
  setModified(older, clock_.now() - 2h);
  setModified(newer, clock_.now() - 1h);

  // One batch per file, the older first; both in flight until committed.
  auto both = tickAll();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(messages(both[0]), std::vector<std::string>{"o1\n"});
  EXPECT_EQ(messages(both[1]), std::vector<std::string>{"n1\n"});
  EXPECT_FALSE(tick().has_value());

  commit(both[0]);
  commit(both[1]);
  EXPECT_FALSE(tick().has_value());
  auto o = recorded(older);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->Finished);
  EXPECT_EQ(o->OffSet, 3u);
}

// A backlog spread over many files (after an outage, at a first start) drains at the sender's
// pace: a tick queues a batch per file, oldest first, until the queue is full.
TEST_F(ExtractTest, ATickQueuesABatchPerFileOldestFirstWhileTheQueueHasRoom) {
  start({topic("t1", dir_.file("*.log"))});
  const std::size_t files = ev::LOG_EVENT_CHAN_CAPACITY + 5;
  for (std::size_t i = 0; i < files; ++i) {
    // Named against their age, so the order shown is the age's and not the listing's.
    const std::string p =
        dir_.write("f" + std::to_string(files - i) + ".log", "line of " + std::to_string(i) + "\n");
    setModified(p, clock_.now() - minutes(files - i));
  }
  auto first = tickAll();
  ASSERT_EQ(first.size(), ev::LOG_EVENT_CHAN_CAPACITY) << "the tick stops when the queue is full";
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(messages(first[i]), std::vector<std::string>{"line of " + std::to_string(i) + "\n"});
  }
  for (const auto& b : first) commit(b);
  auto rest = tickAll();
  ASSERT_EQ(rest.size(), 5u);
  EXPECT_EQ(messages(rest.front()),
            std::vector<std::string>{"line of " + std::to_string(first.size()) + "\n"});
  for (const auto& b : rest) commit(b);
  EXPECT_FALSE(tick().has_value());
}

// Between ticks a file's fingerprint is kept while its identity, size and time stay; a file
// replaced under its name or rewritten in place, with any of the three changed, is read from its
// start like the new file it is.
TEST_F(ExtractTest, AFileReplacedOrRewrittenUnderItsNameIsReadFromItsStart) {
  start({topic("t1", dir_.file("*.log"))});
  const auto when = time_point_cast<seconds>(clock_.now() - 1h);
  const std::string renamed = dir_.write("a-renamed-over.log", "old a\n");
  const std::string longer = dir_.write("b-longer.log", "old b\n");
  const std::string later = dir_.write("c-later.log", "old c\n");
  for (const auto& p : {renamed, longer, later}) setModified(p, when);
  for (const auto& b : tickAll()) commit(b);
  ASSERT_FALSE(tick().has_value());

  // Same size and time, another file.
  const std::string other = dir_.write("other.tmp", "new a\n");
  setModified(other, when);
  fs::rename(other, renamed);
  // Same file and time, another size: without a new fingerprint it would be read from offset 6.
  { std::ofstream(longer, std::ios::binary | std::ios::trunc) << "new b, longer\n"; }
  setModified(longer, when);
  // Same file and size, another time.
  { std::ofstream(later, std::ios::binary | std::ios::trunc) << "new c\n"; }
  setModified(later, when + 1s);

  std::map<std::string, std::vector<std::string>> read;
  for (const auto& b : tickAll()) {
    read[b.FileState.FilePath] = messages(b);
    commit(b);
  }
  EXPECT_EQ(read[renamed], std::vector<std::string>{"new a\n"});
  EXPECT_EQ(read[longer], std::vector<std::string>{"new b, longer\n"});
  EXPECT_EQ(read[later], std::vector<std::string>{"new c\n"});
  for (const auto& p : {renamed, longer, later}) {
    auto r = recorded(p);
    ASSERT_TRUE(r.has_value()) << p << ": recorded under its current fingerprint";
    EXPECT_EQ(r->OffSet, fs::file_size(p)) << p;
  }
  EXPECT_FALSE(tick().has_value());
}

// Topics over one folder share its listing within a tick; each still sees its own files, new
// ones included.
TEST_F(ExtractTest, TopicsOverOneFolderShareItsListingAndEachSeesItsNewFiles) {
  start({topic("logs", dir_.file("*.log")), topic("texts", dir_.file("*.txt"))});
  auto byTopic = [this] {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& b : tickAll()) {
      for (const auto& m : messages(b)) out[b.LogEvent.LogTopicId].push_back(m);
      commit(b);
    }
    return out;
  };
  dir_.write("a.log", "a log\n");
  dir_.write("a.txt", "a text\n");
  auto first = byTopic();
  EXPECT_EQ(first["logs"], std::vector<std::string>{"a log\n"});
  EXPECT_EQ(first["texts"], std::vector<std::string>{"a text\n"});

  dir_.write("b.log", "b log\n");
  dir_.write("b.txt", "b text\n");
  auto second = byTopic();
  EXPECT_EQ(second["logs"], std::vector<std::string>{"b log\n"});
  EXPECT_EQ(second["texts"], std::vector<std::string>{"b text\n"});
  EXPECT_TRUE(byTopic().empty());
}

// An older file that yields nothing in a tick (its last piece has no line feed, it cannot be
// opened) must not hold back the newer files of its topic until it ages out of the window.
TEST_F(ExtractTest, AFileThatYieldsNothingDoesNotHoldBackTheNewerOnes) {
  start({topic("t1", dir_.file("*.log"))});
  const std::string stalled = dir_.write("a-stalled.log", "no line feed yet");
  const std::string active = dir_.write("b-active.log", "one\ntwo\n");
  // Both written to within the quiet period: the stalled piece may still get its line feed.
  setModified(stalled, clock_.now() - 2s);
  setModified(active, clock_.now() - 1s);

  auto batch = tick();
  ASSERT_TRUE(batch.has_value()) << "the stalled file held its topic back";
  EXPECT_EQ(batch->FileState.FilePath, active);
  EXPECT_EQ(messages(*batch), (std::vector<std::string>{"one\n", "two\n"}));
  commit(*batch);
  auto s = recorded(stalled);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Finished) << "released for a later tick";
  EXPECT_EQ(s->OffSet, 0u);

  // Its line ends later: it is read then.
  {
    std::ofstream out(stalled, std::ios::binary | std::ios::app);
    out << "\n";
  }
  setModified(stalled, clock_.now() - 2s);
  auto late = tick();
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(messages(*late), std::vector<std::string>{"no line feed yet\n"});
}

// A writer that died mid-line leaves a piece nobody will finish. Once a newer file has taken over
// and the piece has not changed for the quiet period, it is a line, sent once; the newest file's
// piece always waits for its line feed.
TEST_F(ExtractTest, AnUnterminatedPieceIsALineOnceANewerFileTookOverAndItIsQuiet) {
  start({topic("t1", dir_.file("*.log"))});
  const std::string old = dir_.write("a.log", "one\ncut short");
  const std::string current = dir_.write("b.log", "live\npartial");
  setModified(old, clock_.now() - 1s);
  setModified(current, clock_.now());

  auto first = tickAll();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(messages(first[0]), std::vector<std::string>{"one\n"});
  EXPECT_EQ(first[1].FileState.FilePath, current);
  EXPECT_EQ(messages(first[1]), std::vector<std::string>{"live\n"});
  commit(first[0]);
  commit(first[1]);
  EXPECT_FALSE(tick().has_value()) << "the old file's piece held back the newer file";
  clock_.advance(3s);
  EXPECT_FALSE(tick().has_value()) << "taken before it was quiet";

  clock_.advance(2s);
  auto piece = tick();
  ASSERT_TRUE(piece.has_value());
  EXPECT_EQ(piece->FileState.FilePath, old);
  EXPECT_EQ(messages(*piece), std::vector<std::string>{"cut short"});
  EXPECT_EQ(piece->LogEvent.LogEvents[0].LineNumber, 2u);
  EXPECT_EQ(piece->Offset, 13u);
  commit(*piece);
  clock_.advance(1h);
  EXPECT_FALSE(tick().has_value()) << "sent twice, or the newest file's piece was taken";
}

// A stack trace flushed line by line across ticks stays one record: the last record of a file is
// sent once its next start line arrives or the file has been quiet for the quiet period.
TEST_F(ExtractTest, ALastRecordStaysOpenUntilItsNextStartLineOrAQuietFile) {
  auto t = topic("t1", dir_.file("m.log"));
  t.SingleLineLog = false;
  t.MultiLineLogMarkRegex = "^E ";
  start({t});
  const std::string path = dir_.write("m.log", "E one\n  at a\n");
  setModified(path, clock_.now());
  LogCapture logs(agent::logs::mavroLogger());
  EXPECT_FALSE(tick().has_value()) << "closed while it may still grow";

  clock_.advance(2s);  // two ticks late
  append(path, "  at b\n");
  setModified(path, clock_.now());
  EXPECT_FALSE(tick().has_value());
  append(path, "E two\n");
  setModified(path, clock_.now());
  auto first = tick();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(messages(*first), std::vector<std::string>{"E one\n  at a\n  at b\n"});
  commit(*first);

  clock_.advance(4s);
  EXPECT_FALSE(tick().has_value());
  clock_.advance(1s);
  auto second = tick();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(messages(*second), std::vector<std::string>{"E two\n"});
  EXPECT_EQ(second->LogEvent.LogEvents[0].LineNumber, 2u);
  commit(*second);
  EXPECT_EQ(logs.count("cant't match the time pattern or configured regex."), 0u) << logs.dump();
}

// A rotation that renames the file out of the topic's pattern (app.log becomes app.log.1) must not
// lose what it held unsent: it is read by its identity until drained, through a restart and the
// record's pruning, and then released under its new name.
TEST_F(ExtractTest, AFileRenamedOutOfItsPatternIsReadUntilDrainedThenReleased) {
  clock_.setDuration(agent::runtime::Wait::RecordPrunePeriod, 1s);
  const auto appTopic = topic("t1", dir_.file("app.log"));
  start({appTopic});
  const std::string path = dir_.write("app.log", "one\n");
  auto first = tick();
  ASSERT_TRUE(first.has_value());
  commit(*first);

  append(path, "two\nthree\n");
  const std::string rotated = dir_.file("app.log.1");
  fs::rename(path, rotated);
  setModified(rotated, clock_.now() - 1s);
  // The agent restarts before the application makes its new file.
  make();
  start({appTopic});
  ASSERT_TRUE(recorded(rotated).has_value()) << "the restart forgot the renamed file";
  dir_.write("app.log", "new\n");
  setModified(path, clock_.now());

  clock_.advance(2s);  // the record's pruning is due at the next commit
  auto batches = tickAll();
  ASSERT_EQ(batches.size(), 2u);
  const ev::FileEvent& tail = batches[0];
  EXPECT_EQ(messages(tail), (std::vector<std::string>{"two\n", "three\n"}));
  EXPECT_EQ(tail.LogEvent.LogEvents[0].LineNumber, 2u);
  EXPECT_EQ(messages(batches[1]), std::vector<std::string>{"new\n"});
  commit(tail);
  ASSERT_TRUE(recorded(rotated).has_value()) << "pruned while its file is still there";
  commit(batches[1]);
  EXPECT_FALSE(tick().has_value());
  auto released = recorded(rotated);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(released->FilePath, fs::path(rotated).make_preferred().string());
  EXPECT_EQ(released->OffSet, 14u);

  // Released: what the old file gains later is not read by a topic that no longer names it.
  append(rotated, "late\n");
  EXPECT_FALSE(tick().has_value());
}

TEST_F(ExtractTest, RenamedFileKeepsItsPositionAndLineNumbers) {
  start({topic("t1", dir_.file("app.log*"))});
  const std::string path = dir_.write("app.log", "a\nb\n");
  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  commit(*batch);

  const std::string rotated = dir_.file("app.log.1");
  fs::rename(path, rotated);
  append(rotated, "c\n");
  batch = tick();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(messages(*batch), std::vector<std::string>{"c\n"});
  EXPECT_EQ(batch->LogEvent.LogEvents[0].LineNumber, 3u);
  EXPECT_EQ(batch->FileState.OffSet, 4u);
  commit(*batch);
  EXPECT_FALSE(tick().has_value());
}

TEST_F(ExtractTest, BytesPassThroughAndAnUnfinishedLastLineWaits) {
  start({topic("t1", dir_.file("*.log"))});
  const std::string content = std::string("a\0b\n", 4) + "\xff\xfe\xc3\n" + "\r\n" + "tail";
  const std::string path = dir_.write("bin.log", content);
  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(messages(*batch),
            (std::vector<std::string>{std::string("a\0b\n", 4), "\xff\xfe\xc3\n", "\r\n"}));
  EXPECT_EQ(batch->Offset, content.size() - 4);
  commit(*batch);
  EXPECT_FALSE(tick().has_value());

  append(path, "\n");
  batch = tick();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(messages(*batch), std::vector<std::string>{"tail\n"});
  EXPECT_EQ(batch->LogEvent.LogEvents[0].LineNumber, 4u);
}

TEST_F(ExtractTest, AFileCutBelowItsPositionIsReadAgainFromItsStartAndAVanishedOneIsReported) {
  start({topic("t1", dir_.file("*.log"))});
  const std::string path = dir_.write("x.log", "header\nbody line\n");
  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  commit(*batch);

  LogCapture logs(agent::logs::mavroLogger());
  {
    // Cut in place below the committed offset (copytruncate), first line unchanged: what it
    // holds now was never sent, so it is read again from its start.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "header\nnew\n";
  }
  auto again = tick();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(messages(*again), (std::vector<std::string>{"header\n", "new\n"}));
  EXPECT_EQ(again->FileState.LineNumber, 0u);
  EXPECT_TRUE(logs.contains("The file [" + path +
                            "] is shorter (11 bytes) than its committed offset 17: it is "
                            "collected again from its start."))
      << logs.dump();
  commit(*again);
  EXPECT_EQ(recorded(path)->OffSet, 11u);
  EXPECT_EQ(recorded(path)->LineNumber, 2u);
  EXPECT_FALSE(tick().has_value());
  EXPECT_TRUE(logs.contains("The file[" + path + "] is no need to extract")) << logs.dump();

  fs::remove(path);
  errors_.GetMavroDetail();
  EXPECT_FALSE(tick().has_value());
  EXPECT_TRUE(logs.has(spdlog::level::debug,
                       "There is no files under the extractor path: " + dir_.file("*.log") + "."));
  EXPECT_EQ(countOf(errors_.GetMavroDetail(), "MAVRO.AGENT.0001"), 1u);
}

TEST_F(ExtractTest, NothingReadYetReleasesTheFileForTheNextTick) {
  start({topic("t1", dir_.file("*.log"))});
  const std::string path = dir_.write("p.log", "no line feed yet");
  EXPECT_FALSE(tick().has_value());
  auto s = recorded(path);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Finished);  // not left in flight for ever
  EXPECT_EQ(s->OffSet, 0u);

  append(path, "\n");
  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(messages(*batch), std::vector<std::string>{"no line feed yet\n"});
}

// ---- multi-line records ----

TEST_F(ExtractTest, MultiLineRecordsByRegexAndByTimePattern) {
  struct Case {
    const char* name;
    const char* markTime;
    const char* markRegex;
  };
  const Case cases[] = {
      {"regex", "", R"(^\d{4}-\d{2}-\d{2} )"},
      {"time pattern", "YYYY-MM-DD hh:mm:ss", ""},
      {"time pattern wins", "YYYY-MM-DD hh:mm:ss", "never matches"},
  };
  std::vector<cfg::TopicConfig> topics;
  int i = 0;
  for (const auto& c : cases) {
    auto t = topic(c.name, dir_.file("m" + std::to_string(i++) + ".log"));
    t.SingleLineLog = false;
    t.MultiLineLogMarkTimePattern = c.markTime;
    t.MultiLineLogMarkRegex = c.markRegex;
    topics.push_back(t);
  }
  start(topics);
  const std::string text =
      "2026-12-16 10:00:00 boom\n  at a\n  at b\n2026-12-16 10:00:01 next\n  at c\n";
  for (int k = 0; k < i; ++k) {
    // Quiet since: the last record is whole.
    setModified(dir_.write("m" + std::to_string(k) + ".log", text), clock_.now() - 5s);
  }

  extractors_->Extract(queue_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto batch = queue_.try_recv();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->LogEvent.LogTopicId, c.name);
    EXPECT_EQ(messages(*batch),
              (std::vector<std::string>{"2026-12-16 10:00:00 boom\n  at a\n  at b\n",
                                        "2026-12-16 10:00:01 next\n  at c\n"}));
    EXPECT_EQ(batch->Offset, text.size());
    EXPECT_EQ(batch->LogEvent.LogEvents[1].LineNumber, 2u);
  }
}

// ---- time taken from the text ----

class TextTimeTest : public ExtractTest {
 protected:
  // Writes `text` dated now (so the file is in the 7-day window of the fake clock) and ticks.
  std::optional<ev::FileEvent> readOnce(const std::string& text, const std::string& pattern,
                                        const std::string& mode = "TEXT_TIME") {
    start({topic("t1", dir_.file("*.log"), mode, pattern)});
    path_ = dir_.write("t.log", text);
    setModified(path_, clock_.now());
    return tick();
  }
  std::string path_;
};

TEST_F(TextTimeTest, TimesFoundParsedAndTheirPositionReused) {
  clock_.setWall(localTime("2026-12-16 12:00:00"));
  LogCapture logs(agent::logs::mavroLogger());
  auto batch = readOnce(
      "2026-12-16 10:00:00 first\n"
      "2026-12-16 10:00:05 second\n"
      // The cached position holds no time: the current time, a warning, and a fresh search.
      "unparsable text here 2026-12-16 10:00:06 third\n"
      // A fresh search would meet the impossible date first; the cached position is used.
      "0000-00-00 00:00:00! 2026-12-16 10:00:07 fourth\n"
      "short\n",
      "YYYY-MM-DD hh:mm:ss");
  ASSERT_TRUE(batch.has_value());
  const auto& events = batch->LogEvent.LogEvents;
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].Time, ms(localTime("2026-12-16 10:00:00")));
  EXPECT_EQ(events[1].Time, ms(localTime("2026-12-16 10:00:05")));
  EXPECT_EQ(events[2].Time, ms(clock_.now()));
  EXPECT_EQ(events[3].Time, ms(localTime("2026-12-16 10:00:07")));
  EXPECT_EQ(events[4].Time,
            ms(clock_.now()));  // shorter than the cached position: no search, no warning
  const auto warnings = logs.at(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u) << logs.dump();
  EXPECT_EQ(warnings[0].rfind("Failed to get log time and set it recent time, error is :", 0), 0u);
  // The record's line feed is escaped: log text cannot start a line of its own.
  EXPECT_NE(warnings[0].find(", log content is unparsable text here 2026-12-16 10:00:06 third\\n, "
                             "the log file is [" +
                             path_ + "]"),
            std::string::npos)
      << warnings[0];
}

TEST_F(TextTimeTest, EmptyPatternStampsNowWithAWarningPerRecord) {
  LogCapture logs(agent::logs::mavroLogger());
  auto batch = readOnce("a\nb\n", "");
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->LogEvent.LogEvents.size(), 2u);
  EXPECT_EQ(batch->LogEvent.LogEvents[1].Time, ms(clock_.now()));
  EXPECT_EQ(logs.count("Failed to get log time"), 2u) << logs.dump();
}

TEST_F(TextTimeTest, PatternWithoutYearTakesTheCurrentYear) {
  clock_.setWall(localTime("2027-01-01 00:00:30"));
  auto batch = readOnce("Dec 31 23:59:50 late\n", "MMM DD hh:mm:ss");
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->LogEvent.LogEvents.size(), 1u);
  // In the future, and sent.
  EXPECT_EQ(batch->LogEvent.LogEvents[0].Time, ms(localTime("2027-12-31 23:59:50")));
}

TEST_F(TextTimeTest, LongRecordsAreCutInEveryTimeModeAfterInvalidBytesAreReplaced) {
  clock_.setWall(localTime("2026-12-16 12:00:00"));
  start({topic("text", dir_.file("text.log"), "TEXT_TIME", "YYYY-MM-DD hh:mm:ss"),
         topic("system", dir_.file("system.log"), "SYSTEM_TIME", "YYYY-MM-DD hh:mm:ss"),
         topic("bytes", dir_.file("bytes.log"), "SYSTEM_TIME", "YYYY-MM-DD hh:mm:ss")});
  // Written after start-up, so the system-time topics read their files from the start.
  const std::string head = "2026-12-16 10:00:00 ";
  const std::string record = head + std::string(200000, 'x') + "\n";
  // Each stray byte goes on the wire as U+FFFD, three bytes: 50,000 of them would pass the limit
  // only once replaced.
  const std::string stray = head + std::string(50000, '\xff') + "\n";
  setModified(dir_.write("text.log", record), clock_.now());
  setModified(dir_.write("system.log", record), clock_.now());
  setModified(dir_.write("bytes.log", stray), clock_.now());
  extractors_->Extract(queue_);

  std::string replaced = head;
  for (int i = 0; i < 50000; ++i) replaced += "\xEF\xBF\xBD";
  struct Case {
    const char* topic;
    std::string sent;
    std::size_t offset;
  };
  for (const Case& c :
       {Case{"text", record.substr(0, ev::MAX_MESSAGE_BYTES), record.size()},
        Case{"system", record.substr(0, ev::MAX_MESSAGE_BYTES), record.size()},
        Case{"bytes",
             replaced.substr(0, head.size() + (ev::MAX_MESSAGE_BYTES - head.size()) / 3 * 3),
             stray.size()}}) {
    SCOPED_TRACE(c.topic);
    auto batch = queue_.try_recv();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(batch->LogEvent.LogTopicId, c.topic);
    ASSERT_EQ(batch->LogEvent.LogEvents.size(), 1u);
    EXPECT_LE(batch->LogEvent.LogEvents[0].Message.size(), ev::MAX_MESSAGE_BYTES);
    EXPECT_EQ(batch->LogEvent.LogEvents[0].Message, c.sent);
    EXPECT_EQ(batch->Offset, c.offset);
  }
}

TEST_F(TextTimeTest, RecordsOlderThanSevenDaysAreDroppedAndTheirOffsetCommitted) {
  clock_.setWall(localTime("2026-12-16 12:00:00"));
  LogCapture logs(agent::logs::mavroLogger());
  const std::string old = "2026-12-01 10:00:00 a\n2026-12-09 11:59:59 b\n";
  EXPECT_FALSE(readOnce(old, "YYYY-MM-DD hh:mm:ss").has_value());
  EXPECT_TRUE(logs.has(spdlog::level::warn, "The logs are ignored due to time invalid."));
  auto s = recorded(path_);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Finished);
  EXPECT_EQ(s->OffSet, old.size());
  EXPECT_EQ(s->LineNumber, 2u);
  EXPECT_FALSE(tick().has_value());

  // Dropped records keep their line numbers; one inside the window is sent.
  append(path_, "2026-12-01 10:00:00 c\n2026-12-09 12:00:01 d\n");
  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->LogEvent.LogEvents.size(), 1u);
  EXPECT_EQ(batch->LogEvent.LogEvents[0].Message, "2026-12-09 12:00:01 d\n");
  EXPECT_EQ(batch->LogEvent.LogEvents[0].LineNumber, 4u);
}

// ---- configuration ----

TEST_F(ExtractTest, TopicWithBadExpressionIsReportedOncePerLoadAndSkipped) {
  auto badMark = topic("bad-mark", dir_.file("bad1.log"));
  badMark.SingleLineLog = false;
  badMark.MultiLineLogMarkRegex = "(unclosed";
  auto badTime = topic("bad-time", dir_.file("bad2.log"), "TEXT_TIME", "YYYY(");
  // Not used, so not reported: a single-line topic's mark and a system-time topic's pattern.
  auto unused = topic("unused", dir_.file("ok.log"), "SYSTEM_TIME", "YYYY(");
  unused.MultiLineLogMarkRegex = "(unclosed";
  const auto c = config({badMark, badTime, unused});

  LogCapture logs(agent::logs::mavroLogger());
  extractors_->CreateExtractors(c);
  for (const char* f : {"bad1.log", "bad2.log", "ok.log"}) {
    setModified(dir_.write(f, "2026-12-16 10:00:00 x\n"), clock_.now());
  }
  for (int k = 0; k < 3; ++k) {
    auto batch = tick();
    if (k == 0) {
      ASSERT_TRUE(batch.has_value());
      EXPECT_EQ(batch->LogEvent.LogTopicId, "unused");
      commit(*batch);
    } else {
      EXPECT_FALSE(batch.has_value());
    }
  }
  auto reported = logs.at(spdlog::level::err);
  ASSERT_EQ(reported.size(), 2u) << logs.dump();
  EXPECT_NE(reported[0].find("[bad-mark]"), std::string::npos) << reported[0];
  EXPECT_NE(reported[0].find("missing )"), std::string::npos) << reported[0];
  EXPECT_NE(reported[1].find("[bad-time]"), std::string::npos) << reported[1];
  std::string detail = errors_.GetMavroDetail();
  EXPECT_EQ(countOf(detail, "MAVRO.AGENT.0008"), 2u) << detail;
  EXPECT_EQ(countOf(detail, "bad-mark"), 1u) << detail;

  extractors_->ReloadExtractors(c);
  EXPECT_EQ(logs.at(spdlog::level::err).size(), 4u);
  EXPECT_EQ(countOf(errors_.GetMavroDetail(), "MAVRO.AGENT.0008"), 2u);
}

TEST_F(ExtractTest, ReloadTakesEffectAtTheNextTickAndTopicPathsFollow) {
  start({topic("t1", dir_.file("a.log"))});
  EXPECT_EQ(extractors_->topicPaths(), std::vector<std::string>{dir_.file("a.log")});
  dir_.write("b.log", "b\n");
  EXPECT_FALSE(tick().has_value());
  extractors_->ReloadExtractors(
      config({topic("t2", dir_.file("a.log")), topic("t3", dir_.file("b.log"))}));
  EXPECT_EQ(extractors_->topicPaths(),
            (std::vector<std::string>{dir_.file("a.log"), dir_.file("b.log")}));
  auto batch = tick();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(batch->LogEvent.LogTopicId, "t3");
}

// ---- the queue and the ticker task ----

TEST_F(ExtractTest, FullQueueBlocksTheTickUntilThereIsRoomOrAStop) {
  start({topic("t1", dir_.file("*.log"))});
  const std::string path = dir_.write("q.log", "q\n");
  for (const bool stopIt : {false, true}) {
    SCOPED_TRACE(stopIt ? "stopped" : "drained");
    ev::EventQueue full(1);
    ASSERT_TRUE(full.try_send(ev::FileEvent{}));
    std::atomic<bool> done{false};
    std::jthread worker([&](std::stop_token stop) {
      extractors_->Extract(full, stop);
      done = true;
    });
    ASSERT_TRUE(testsupport::waitUntil([&] {
      auto s = recorded(path);
      return s && !s->Finished;
    }));
    // In flight means the batch was built: the tick can only be waiting for room now.
    EXPECT_FALSE(done.load());
    if (stopIt) {
      worker.request_stop();
      worker.join();
      EXPECT_EQ(full.size(), 1u);
      auto s = recorded(path);
      ASSERT_TRUE(s.has_value());
      EXPECT_TRUE(s->Finished);  // dropped batch: released to be read again
    } else {
      ASSERT_TRUE(full.try_recv().has_value());
      worker.join();
      auto batch = full.try_recv();
      ASSERT_TRUE(batch.has_value());
      EXPECT_EQ(messages(*batch), std::vector<std::string>{"q\n"});
      // Released so that the second round reads the file again.
      recorder_->UpdateState([&] {
        auto s = batch->FileState;
        s.Finished = true;
        return s;
      }());
    }
  }
}

// The collection tasks on the test's clock: time moves one file tick at a time, and each step
// returns once the file task has served the tick and waits again.
class TickerTaskTest : public ExtractTest {
 protected:
  // The task's threads: the event-log task runs beside the file task where there is an event log.
  static std::size_t taskThreads() { return agent::platform::IsWindowsOs() ? 2 : 1; }
  std::chrono::milliseconds period() const {
    return clock_.duration(agent::runtime::Wait::LogFileTick);
  }
  // The file task's waits for a tick, begun so far.
  std::size_t tickWaits() const {
    const auto waits = clock_.waits();
    return static_cast<std::size_t>(std::count(waits.begin(), waits.end(), period()));
  }
  // Returns once the file task has begun `n` tick waits and every thread of the task waits.
  void awaitTickWaits(std::size_t n) {
    ASSERT_TRUE(testsupport::waitUntil([&] { return tickWaits() >= n; }));
    ASSERT_TRUE(clock_.awaitWaiters(taskThreads()));
  }
  void fileTick() {
    const std::size_t begun = clock_.waitsBegun();
    clock_.advance(period());
    ASSERT_TRUE(clock_.awaitWaitsBegun(begun + 1));
    // Begun is counted as the wait starts; waiting here too means its length is recorded.
    ASSERT_TRUE(clock_.awaitWaiters(taskThreads()));
  }
};

TEST_F(TickerTaskTest, CollectsOnlyWhileEnabled) {
  const std::string path = dir_.write("agent/f.log", "");
  cfg::ConfigStore store(dir_.file("agent"), errors_);
  ASSERT_TRUE(store.UpdateConfig(config({topic("t1", dir_.file("agent/*.log"))})));
  ASSERT_NE(store.InitConfig(), nullptr);
  LogCapture logs(agent::logs::mavroLogger());
  {
    ex::ExtractionTask task(*extractors_, store, queue_, clock_);
    task.Start();
    EXPECT_TRUE(logs.has(spdlog::level::debug, "Create extractors."));
    EXPECT_TRUE(logs.has(spdlog::level::info, "Start to extract..."));
    awaitTickWaits(1);
    append(path, "x\n");
    // Switched off: ticks pass without reading.
    for (int i = 0; i < 3; ++i) fileTick();
    EXPECT_EQ(tickWaits(), 4u) << "the task keeps ticking";
    EXPECT_EQ(queue_.size(), 0u);
    EXPECT_FALSE(logs.contains("MAVRO enabled is"));

    store.setEnable(true);
    fileTick();
    EXPECT_TRUE(logs.has(spdlog::level::debug, "MAVRO enabled is true"));
    auto batch = queue_.try_recv();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(messages(*batch), std::vector<std::string>{"x\n"});
  }
  EXPECT_EQ(clock_.waiters(), 0u) << "the task's threads are joined";
}

TEST_F(TickerTaskTest, SleepsWithoutTopicsAndWakesForNewOnes) {
  std::filesystem::create_directories(dir_.file("agent"));
  cfg::ConfigStore store(dir_.file("agent"), errors_);
  ASSERT_TRUE(store.UpdateConfig(config({})));
  ASSERT_NE(store.InitConfig(), nullptr);
  store.setEnable(true);
  LogCapture logs(agent::logs::mavroLogger());
  // The file task's own tick line (on Windows the event-log task logs a longer one).
  const auto fileTicks = [&] {
    const auto lines = logs.at(spdlog::level::debug);
    return std::count(lines.begin(), lines.end(), "MAVRO enabled is true");
  };
  ex::ExtractionTask task(*extractors_, store, queue_, clock_);
  task.Start();
  // No topic: the file task waits for one without a deadline, so no tick ever falls due.
  ASSERT_TRUE(clock_.awaitWaiters(taskThreads()));
  EXPECT_EQ(tickWaits(), 0u);

  const std::string path = dir_.write("f.log", "x\n");
  extractors_->ReloadExtractors(config({topic("t1", path)}));
  awaitTickWaits(1);
  fileTick();
  EXPECT_EQ(queue_.size(), 1u);
  EXPECT_EQ(fileTicks(), 1);

  // Topics gone: the next tick puts the task back to waiting for topics, without a deadline.
  extractors_->ReloadExtractors(config({}));
  const std::size_t before = tickWaits();
  fileTick();
  EXPECT_EQ(tickWaits(), before) << "the task waits for its next tick";
  EXPECT_EQ(fileTicks(), 1);
}

}  // namespace
