// The log upload: the request on the wire, the outcome of each kind of answer on the collection
// record and the error reports, the resend schedules, and stopping a sending task that waits.
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloudsim/sim.h"
#include "core/logs/loggers.h"
#include "core/mavro/file/record_json.h"
#include "core/mavro/file/recorder.h"
#include "core/mavro/upload/data_service.h"
#include "core/mavro/upload/log_sender.h"
#include "core/utils/text/json.h"
#include "core/utils/text/json_writer.h"
#include "platform/crypto.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_context.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace ev = agent::mavro::event;
namespace mf = agent::mavro::file;
namespace up = agent::mavro::upload;
using agent::runtime::Wait;
using cloudsim::Match;
using cloudsim::Reply;
using cloudsim::Route;
using testsupport::LogCapture;
using testsupport::TempDir;

// The sending waits in the order they begin, beside the requests the simulator sees, so a test
// can read the schedule. Time is a ManualClock with the real durations; unless a test holds them,
// waits move time at once, so the sending code runs straight through.
class Schedule {
 public:
  Schedule() { clock.setAutoAdvance(true); }

  void request() {
    const std::size_t waits = clock.waits().size();
    std::lock_guard lock(mu_);
    requestsAt_.push_back(waits);
  }
  std::vector<std::string> steps() const {
    const auto waits = clock.waits();
    std::vector<std::size_t> requestsAt;
    std::size_t from = 0;
    {
      std::lock_guard lock(mu_);
      requestsAt = requestsAt_;
      from = from_;
    }
    std::vector<std::string> out;
    auto r = requestsAt.begin();
    for (std::size_t k = from; k <= waits.size(); ++k) {
      for (; r != requestsAt.end() && *r <= k; ++r) out.push_back("request");
      if (k == waits.size()) break;
      if (const std::string n = name(waits[k]); !n.empty()) out.push_back(n);
    }
    return out;
  }
  bool asked(Wait w) const {
    auto s = steps();
    return std::find(s.begin(), s.end(), name(clock.duration(w))) != s.end();
  }
  void clear() {
    const std::size_t waits = clock.waits().size();
    std::lock_guard lock(mu_);
    requestsAt_.clear();
    from_ = waits;
  }

  testsupport::ManualClock clock;

 private:
  // The sending wait a length belongs to; empty for any other wait.
  std::string name(testsupport::ManualClock::Steady::duration d) const {
    if (d == clock.duration(Wait::LogSendRetry)) return "retry";
    if (d == clock.duration(Wait::LogSendRetryLong)) return "retry-long";
    if (d == clock.duration(Wait::LogSendPause)) return "pause";
    for (int k = 1; k <= 16; k *= 2) {
      if (d == clock.duration(Wait::LogRefusalBackoff) * k) return "backoff*" + std::to_string(k);
    }
    return {};
  }

  mutable std::mutex mu_;
  std::vector<std::size_t> requestsAt_;  // how many waits had begun at each request
  std::size_t from_ = 0;                 // the first wait since clear()
};

std::string errorBody(const std::string& code, const std::string& details) {
  return R"({"message":{"code":")" + code + R"(","details":")" + details + R"("}})";
}

class UploadTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start()) << "simulator did not start";
    sim_.registerKey("file-ak", "file-sk");
    sim_.onRequest([this](const cloudsim::Recorded& r) {
      if (r.route == Route::Logs) clock_.request();
    });
    dir_.write("conf.json", R"({"InstanceId":"conf-instance","ProjectId":"conf-project",)"
                            R"("AccessKey":"file-ak","SecretKey":"file-sk",)"
                            R"("MetadataEndpoint":")" +
                                sim_.baseUrl() + R"("})");
    setEndpoint(sim_.baseUrl());
    ctx_.emplace(dir_.str(), clock_.clock);
    store_.emplace(dir_.str(), errors_, ctx_->get().clock);
    upload_.emplace(ctx_->get(), *store_, errors_);
    ASSERT_TRUE(store_->InitConfig());
    project_ = ctx().general.GetConfig()->ProjectId;

    logPath_ = dir_.write("logs/app.log", "line one\nline two\nline three\n");
    auto examined = mf::examineFile(logPath_);
    ASSERT_TRUE(examined) << examined.error().message();
    start_ = *examined;
    start_.OffSet = 9;  // the first line was sent before
    start_.LineNumber = 1;
    newRecorder("work");
    log_.clear();
  }
  void TearDown() override {
    sim_.stop();
    EXPECT_TRUE(exits_.empty()) << "the record could not be kept";
  }

  // The log service's environment, configuration store and error queue.
  up::UploadContext& ctx() { return *upload_; }

  // A fresh record in its own folder, nothing committed; its exits are recorded.
  void newRecorder(const std::string& folder) {
    recorder_.reset();
    mf::RecorderOptions options;
    options.dir = dir_.file(folder);
    options.exit = [this](int status) { exits_.push_back(status); };
    recorder_.emplace(std::move(options));
    recorder_->InitRecord();
  }

  void setEndpoint(const std::string& endpoint) {
    dir_.write("conf_mavro.json", R"({"Endpoint":")" + endpoint + R"("})");
  }

  // The batch of lines two and three, as the extractor queues it: its state in flight.
  ev::FileEvent batch() {
    mf::FileState inFlight = start_;
    inFlight.Finished = false;
    recorder_->UpdateState(inFlight);
    ev::FileEvent fe;
    fe.FileState = inFlight;
    fe.Offset = END;
    fe.LogEvent.LogGroupId = "g-1";
    fe.LogEvent.LogTopicId = "t-1";
    for (const char* line : {"line two", "line three"}) {
      fe.LogEvent.LogEvents.push_back(
          {line, 1714566896789, logPath_, "10.0.0.5", "host-a", fe.LogEvent.LogEvents.size() + 2});
    }
    return fe;
  }

  // The in-memory and the recorded state of the log file.
  std::optional<mf::FileState> memoryState() const { return find(recorder_->States()); }
  std::optional<mf::FileState> fileState() const {
    auto states = mf::decodeStates(testsupport::readText(recorder_->path()));
    if (!states) return std::nullopt;
    return find(*states);
  }
  std::optional<mf::FileState> find(const mf::FileStates& states) const {
    for (const auto& s : states.States) {
      if (mf::IsSame(s.FileStateOS, start_.FileStateOS)) return s;
    }
    return std::nullopt;
  }

  void expectCommitted(std::uint64_t offset, std::uint64_t lineNumber) {
    for (const auto& s : {memoryState(), fileState()}) {
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->OffSet, offset);
      EXPECT_EQ(s->LineNumber, lineNumber);
      EXPECT_TRUE(s->Finished);
    }
  }
  void expectAdvanced() { expectCommitted(END, 3); }
  void expectKept() { expectCommitted(start_.OffSet, start_.LineNumber); }
  void expectNotCommitted() {
    auto s = memoryState();
    ASSERT_TRUE(s.has_value());
    EXPECT_FALSE(s->Finished);
    EXPECT_FALSE(fileState().has_value()) << testsupport::readText(recorder_->path());
  }

  // The reports taken from the queue, as "code|message".
  std::vector<std::string> reports() {
    std::vector<std::string> out;
    auto doc = agent::utils::json::parse(ctx().mavroErrors.GetMavroDetail());
    EXPECT_TRUE(doc.has_value());
    if (!doc) return out;
    for (const auto& e : (*doc)["errors"]) {
      out.push_back(e["code"].get<std::string>() + "|" + e["message"].get<std::string>());
    }
    return out;
  }

  std::vector<cloudsim::Recorded> logRequests() const {
    return sim_.requests(cloudsim::onRoute(Route::Logs));
  }

  static constexpr std::uint64_t END = 29;

  TempDir dir_{"upload"};
  cloudsim::Sim sim_;
  Schedule clock_;
  std::optional<testsupport::TestContext> ctx_;
  agent::channel::MavroErrorQueue errors_;
  std::optional<agent::mavro::config::ConfigStore> store_;
  std::optional<up::UploadContext> upload_;
  std::string project_;
  std::string logPath_;
  mf::FileState start_;
  std::vector<int> exits_;
  std::optional<mf::Recorder> recorder_;
  LogCapture log_{agent::logs::mavroLogger()};
};

// --- the request
// ----------------------------------------------------------------------------------

TEST_F(UploadTest, PostsTheGzippedJsonSignedWithTheDigestOfTheCompressedBytes) {
  sim_.enqueue(Match::of(Route::Logs), Reply::json(201));
  auto fe = batch();
  fe.LogEvent.LogEvents[1].Message = "a<b>&c\nnext";
  up::DataService service(ctx(), *recorder_);
  ASSERT_TRUE(service.process(fe, {}));

  auto reqs = logRequests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1.0/" + project_ + "/groups/g-1/logs");
  EXPECT_TRUE(r.verification.accepted()) << r.verification.reason;
  // Exactly the upload's own headers and the signing ones were signed: none added, none lost.
  ASSERT_NE(r.header("Authorization"), nullptr);
  EXPECT_TRUE(r.header("Authorization")->starts_with("SDK-HMAC-SHA256 Credential="))
      << *r.header("Authorization");
  EXPECT_NE(r.header("Authorization")
                ->find(", SignedHeaders=content-encoding;content-type;host;x-log-md5;x-project-id;"
                       "x-sdk-date, Signature="),
            std::string::npos)
      << *r.header("Authorization");
  ASSERT_NE(r.header("X-Project-Id"), nullptr);
  EXPECT_EQ(*r.header("X-Project-Id"), project_);
  ASSERT_NE(r.header("Content-Encoding"), nullptr);
  EXPECT_EQ(*r.header("Content-Encoding"), "gzip");
  ASSERT_NE(r.header("Content-Type"), nullptr);
  EXPECT_EQ(*r.header("Content-Type"), "application/json; charset=UTF-8");
  ASSERT_NE(r.header("x-log-md5"), nullptr);
  EXPECT_EQ(*r.header("x-log-md5"), agent::platform::toHex(agent::platform::md5(r.rawBody)));
  EXPECT_NE(*r.header("x-log-md5"), agent::platform::toHex(agent::platform::md5(r.body)))
      << "the digest is of the compressed bytes, not of the JSON";
  EXPECT_TRUE(r.decodeError.empty()) << r.decodeError;
  std::string path;
  agent::utils::json::appendString(path, logPath_);
  EXPECT_EQ(r.body, R"({"log_events":[{"message":"line two","time":1714566896789,"path":)" + path +
                        R"(,"ip":"10.0.0.5","host_name":"host-a","line_no":2},)"
                        R"({"message":"a\u003cb\u003e\u0026c\nnext","time":1714566896789,"path":)" +
                        path +
                        R"(,"ip":"10.0.0.5","host_name":"host-a","line_no":3}],)"
                        R"("log_topic_id":"t-1","log_group_id":"g-1"})");

  EXPECT_EQ(fe.ResStatusCode, 201);
  EXPECT_TRUE(fe.SuccessPreProcessLogEvent);
  expectAdvanced();
  EXPECT_TRUE(reports().empty());
  EXPECT_TRUE(log_.has(spdlog::level::info, "A group of logs from [" + logPath_ +
                                                "] arrived and await to send to server..."));
  EXPECT_TRUE(log_.has(spdlog::level::info, "Finished to send logs to server."));
  EXPECT_TRUE(clock_.steps() == std::vector<std::string>{"request"}) << "201 is not waited on";
}

// A fixed batch whose compressed body was recorded (tests/fixtures/upload/batch.json.gz) before
// the sender was changed: enough records for several deflate blocks, with escaped, invalid and
// multi-line text, and a message of the longest length.
ev::LogEventMessage recordedBatch() {
  ev::LogEventMessage m;
  m.LogGroupId = "9b2a4c1e-7d3f-4e6a-8b5c-0f1e2d3c4b5a";
  m.LogTopicId = "t<1>&";
  for (std::uint64_t i = 0; i < 1200; ++i) {
    std::string line = "2026-12-17 00:40:24." + std::to_string(100 + i % 900) + " INFO [worker-" +
                       std::to_string(i % 16) + "] order id=" + std::to_string(100000 + i * 7919) +
                       " user=<u" + std::to_string(i % 97) + "> & \"quoted\"\tstatus=OK";
    if (i % 50 == 0) line += "\n  at frame " + std::to_string(i) + "\n  at caller";
    if (i % 333 == 0) line += " bad \xff\xfe byte, ok \xc3\xa9 cut \xe2\x82";
    if (i == 700) line.resize(ev::MAX_MESSAGE_BYTES, 'z');
    m.LogEvents.push_back({std::move(line), 1765932024123 + i * 13, "/var/log/app/orders.log",
                           "192.168.0.12", "app-host-01", i + 1});
  }
  return m;
}

std::string fixtureBytes(const std::string& name) {
  std::ifstream in(std::string(AGENT_FIXTURES_DIR) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(UploadTest, TheWireBodyIsTheRecordedOneBatchAfterBatchAndTheRecordsAreReleased) {
  const std::string recorded = fixtureBytes("upload/batch.json.gz");
  ASSERT_GT(recorded.size(), 10000u) << "fixture missing";
  up::DataService service(ctx(), *recorder_);
  // A larger batch first, so the second goes through buffers that held more than it needs.
  for (const std::size_t copies : {3, 1}) {
    SCOPED_TRACE(copies);
    sim_.clearRequests();
    sim_.enqueue(Match::of(Route::Logs), Reply::json(201));
    auto fe = batch();  // in flight again from the same start
    fe.LogEvent = recordedBatch();
    const auto one = fe.LogEvent.LogEvents;
    for (std::size_t k = 1; k < copies; ++k) {
      fe.LogEvent.LogEvents.insert(fe.LogEvent.LogEvents.end(), one.begin(), one.end());
    }
    const std::uint64_t events = fe.LogEvent.LogEvents.size();
    ASSERT_TRUE(service.process(fe, {}));
    EXPECT_TRUE(fe.LogEvent.LogEvents.empty()) << "records outlive their serialisation";
    EXPECT_EQ(fe.LogEvent.LogEvents.capacity(), 0u);
    expectCommitted(END, start_.LineNumber + events);
    auto reqs = logRequests();
    ASSERT_EQ(reqs.size(), 1u);
    ASSERT_NE(reqs[0].header("x-log-md5"), nullptr);
    EXPECT_EQ(*reqs[0].header("x-log-md5"),
              agent::platform::toHex(agent::platform::md5(reqs[0].rawBody)));
    if (copies == 1) {
      EXPECT_TRUE(reqs[0].rawBody == recorded) << "the compressed body changed";
      EXPECT_EQ(*reqs[0].header("x-log-md5"),
                agent::platform::toHex(agent::platform::md5(recorded)));
    }
  }
}

TEST_F(UploadTest, TheCompressorsReusedBufferHoldsOnlyTheLatestBatch) {
  up::GzipCompressor gzip;
  const std::string big(200000, 'x');
  const std::string small = R"({"a":"small"})";
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (const std::string* input : {&big, &small, &big}) {
    auto gz = gzip.compress(*input);
    ASSERT_TRUE(gz) << gz.error().message();
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    std::string out(input->size(), '\0');
    std::size_t inUsed = 0;
    std::size_t outSize = 0;
    EXPECT_EQ(libdeflate_gzip_decompress_ex(d, gz->data(), gz->size(), out.data(), out.size(),
                                            &inUsed, &outSize),
              LIBDEFLATE_SUCCESS);
    EXPECT_EQ(inUsed, gz->size()) << "no stale bytes after the member";
    EXPECT_EQ(out.substr(0, outSize), *input);
  }
  libdeflate_free_decompressor(d);
}

TEST_F(UploadTest, TheURLAndTheUploadHeadersAreBuiltInWireOrder) {
  EXPECT_EQ(up::LogSender(ctx()).buildURL("/groups/g-1/logs"),
            sim_.baseUrl() + "/v1.0/" + project_ + "/groups/g-1/logs");
  for (const bool gzip : {true, false}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
    if (gzip) want.push_back({"Content-Encoding", {"gzip"}});
    want.push_back({"Content-Type", {"application/json; charset=UTF-8"}});
    want.push_back({"x-log-md5", {"900150983cd24fb0d6963f7d28e17f72"}});  // MD5 of "abc"
    const auto headers = up::LogSender::buildHeaders(gzip, "abc");
    EXPECT_EQ(std::vector(headers.begin(), headers.end()), want);
  }
}

TEST(UploadDropList, MatchesWholeEntriesOnly) {
  const std::map<std::string, bool> cases = {
      {"MAVRO.0302", true},  {"MAVRO.0303", true}, {"MAVRO.0305", true},
      {"MAVRO.0304", false}, {"MAVRO.030", false}, {"MAVRO.0302 ", false},
      {"mavro.0302", false}, {"", false},          {"MAVRO.0302,MAVRO.0303", false},
      {"MAVRO.0307", false}, {"0302", false},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(up::isNeedDrop(code), want) << code;
}

// --- outcomes -----------------------------------------------------------------------------------

TEST_F(UploadTest, EachAnswerAdvancesOrKeepsThePositionAndReports) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool advance;
    std::vector<std::string> reports;
    std::string logLine;  // error level
    std::vector<std::string> waits;
  };
  const std::string drop = errorBody("MAVRO.0302", "too old");
  const std::string pause = errorBody("MAVRO.0307", "quota");
  const std::vector<Case> cases = {
      {"400 drop-list code",
       400,
       drop,
       true,
       {"MAVRO.0302|too old"},
       "Failed to send log, drop it. Response is too old, and the log file is [" + logPath_ + "].",
       {"request", "retry"}},
      {"400 other MAVRO code",
       400,
       errorBody("MAVRO.0401", "bad topic"),
       false,
       {"MAVRO.0401|bad topic"},
       "Failed to send log, not drop. Response is bad topic, and the log file is [" + logPath_ +
           "].",
       {"request", "retry", "backoff*1"}},
      {"400 MAVRO.0307 pauses after keeping",
       400,
       pause,
       false,
       {"MAVRO.0307|quota"},
       "Failed to send log, not drop. Response is quota, and the log file is [" + logPath_ + "].",
       {"request", "retry", "pause"}},
      {"400 code without the upper-case MAVRO",
       400,
       errorBody("mavro.0302", "x"),
       false,
       {"MAVRO.AGENT.0005|" + errorBody("mavro.0302", "x")},
       "Failed to send log and response code is 400, response is {" + errorBody("mavro.0302", "x") +
           "} ,the log file [" + logPath_ + "] will be continued to collect.",
       {"request", "retry", "backoff*1"}},
      {"400 not JSON",
       400,
       "<html>bad</html>",
       false,
       {"MAVRO.AGENT.0005|<html>bad</html>"},
       "Failed to send log and response code is 400, response is {<html>bad</html>} ,the log "
       "file [" +
           logPath_ + "] will be continued to collect.",
       {"request", "retry", "backoff*1"}},
      {"401 MAVRO code",
       401,
       errorBody("MAVRO.0201", "user frozen"),
       false,
       {"MAVRO.0201|user frozen"},
       "Current user has no access to put log events,please check user status,response is "
       "{user frozen}",
       {"request", "retry"}},
      {"401 other body",
       401,
       "denied",
       false,
       {"MAVRO.AGENT.0006|denied"},
       "Failed to send log due to authorization failed, response is {denied},please check "
       "configuration file conf.json. ",
       {"request", "retry"}},
      {"401 long body: the report keeps its first KiB",
       401,
       std::string(20000, 'x'),
       false,
       {"MAVRO.AGENT.0006|" + std::string(1024, 'x')},
       "Failed to send log due to authorization failed, response is {" + std::string(20000, 'x') +
           "},please check configuration file conf.json. ",
       {"request", "retry"}},
      {"400 long details: the cut does not split a character",
       400,
       errorBody("MAVRO.0401", std::string(1023, 'd') + "\xC3\xA9"),
       false,
       {"MAVRO.0401|" + std::string(1023, 'd')},
       "Failed to send log, not drop. Response is " + std::string(1023, 'd') +
           "\xC3\xA9, and the log file is [" + logPath_ + "].",
       {"request", "retry", "backoff*1"}},
      {"200 is not success",
       200,
       "{}",
       false,
       {"MAVRO.AGENT.0004|Send log data to server failed."},
       "Failed to send log, status code is 200, please check above logs.",
       {"request", "retry"}},
      {"404",
       404,
       "",
       false,
       {"MAVRO.AGENT.0004|Send log data to server failed."},
       "Failed to send log, status code is 404, please check above logs.",
       {"request", "retry"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case: nothing committed yet.
    newRecorder("work-" + std::to_string(&c - &cases[0]));
    up::DataService caseService(ctx(), *recorder_);
    sim_.enqueue(Match::of(Route::Logs), Reply::json(c.status, c.body));
    clock_.clear();
    log_.clear();
    auto fe = batch();
    ASSERT_TRUE(caseService.process(fe, {}));

    EXPECT_EQ(fe.ResStatusCode, c.status);
    EXPECT_EQ(fe.ResponseStr, c.body);
    if (c.advance) {
      expectAdvanced();
    } else {
      expectKept();
    }
    EXPECT_EQ(reports(), c.reports);
    EXPECT_TRUE(log_.has(spdlog::level::err, c.logLine)) << log_.dump();
    EXPECT_TRUE(log_.has(spdlog::level::err,
                         "Status code is " + std::to_string(c.status) + ", response is " + c.body))
        << log_.dump();
    EXPECT_EQ(clock_.steps(), c.waits);
  }
}

// A server that refuses a batch for its content refuses it again when it is sent again: the
// batch waits longer after each refusal and is dropped at the fifth in a row, so it cannot stall
// its file for ever. Any other answer starts the count again.
TEST_F(UploadTest, ABatchRefusedForItsContentFiveTimesInARowIsDroppedAfterGrowingWaits) {
  up::DataService service(ctx(), *recorder_);
  const std::string refused = errorBody("MAVRO.0401", "bad content");
  auto send = [&](int status, const std::string& body) {
    sim_.enqueue(Match::of(Route::Logs), Reply::json(status, body));
    clock_.clear();
    auto fe = batch();
    EXPECT_TRUE(service.process(fe, {}));
    return clock_.steps();
  };

  // Two refusals, then a server error: the count starts again.
  EXPECT_EQ(send(400, refused), (std::vector<std::string>{"request", "retry", "backoff*1"}));
  EXPECT_EQ(send(400, "<html>no</html>"),
            (std::vector<std::string>{"request", "retry", "backoff*2"}));
  send(404, "");
  for (int k : {1, 2, 4, 8}) {
    EXPECT_EQ(send(400, refused),
              (std::vector<std::string>{"request", "retry", "backoff*" + std::to_string(k)}));
    expectKept();
  }
  reports();  // only the reports of the fifth refusal below
  log_.clear();
  EXPECT_EQ(send(400, refused), (std::vector<std::string>{"request", "retry"}))
      << "the fifth refusal drops the batch: nothing to wait for";
  expectAdvanced();
  const std::string dropped = "The logs of [" + logPath_ + "] from 9 to 29 were refused 5 times " +
                              "and dropped; the last answer: bad content";
  EXPECT_EQ(reports(),
            (std::vector<std::string>{"MAVRO.0401|bad content", "MAVRO.AGENT.0009|" + dropped}));
  EXPECT_TRUE(log_.has(spdlog::level::err, "The server refused the logs of [" + logPath_ +
                                               "] from 9 to 29 5 times in a row for their "
                                               "content: they are dropped."))
      << log_.dump();

  // The count went with the drop: the next refusal of that start waits the first wait again.
  EXPECT_EQ(send(400, refused), (std::vector<std::string>{"request", "retry", "backoff*1"}));
}

TEST_F(UploadTest, ServerErrorsAreResentFourTimesQuicklyThenEveryLongWaitUntilAnAnswer) {
  std::vector<Reply> replies;
  for (int i = 1; i <= 5; ++i) {
    auto r = Reply::json(503, "busy " + std::to_string(i));
    r.headers = {{"x-request-id", "req-" + std::to_string(i)}};
    replies.push_back(r);
  }
  replies.push_back(Reply::json(201));
  sim_.enqueue(Match::of(Route::Logs), replies);

  auto fe = batch();
  up::DataService service(ctx(), *recorder_);
  ASSERT_TRUE(service.process(fe, {}));

  EXPECT_EQ(clock_.steps(),
            (std::vector<std::string>{"request", "retry", "request", "retry", "request", "retry",
                                      "request", "retry", "request", "retry-long", "request"}));
  auto reqs = logRequests();
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) EXPECT_EQ(r.rawBody, reqs[0].rawBody) << "the same bytes resent";
  EXPECT_EQ(log_.count("Data send"), 1u) << log_.dump();
  EXPECT_TRUE(log_.has(spdlog::level::err,
                       "Data send 5 times, the request id is [req-5] and response is busy 5"));
  EXPECT_EQ(log_.at(spdlog::level::warn),
            std::vector<std::string>{"Server error [500], retry... "});
  EXPECT_EQ(fe.ResStatusCode, 201);
  expectAdvanced();
  EXPECT_TRUE(reports().empty());
}

TEST_F(UploadTest, NetworkFailuresAreResentAndLoggedEachTime) {
  sim_.enqueue(Match::of(Route::Logs), {Reply::close(), Reply::close(), Reply::json(201)});
  auto fe = batch();
  up::DataService service(ctx(), *recorder_);
  ASSERT_TRUE(service.process(fe, {}));

  EXPECT_EQ(clock_.steps(),
            (std::vector<std::string>{"request", "retry", "request", "retry", "request"}));
  const std::string prefix = "Data send 5 times,server is not available beacuse:";
  EXPECT_EQ(log_.count(prefix), 2u) << log_.dump();
  EXPECT_TRUE(log_.anyStartsWith(spdlog::level::err, prefix));
  EXPECT_EQ(fe.ResStatusCode, 201);
  expectAdvanced();
}

TEST_F(UploadTest, NetworkRetryWaitsLongAfterFourResends) {
  std::vector<Reply> replies(6, Reply::close());
  replies.push_back(Reply::json(201));
  sim_.enqueue(Match::of(Route::Logs), replies);
  auto fe = batch();
  up::DataService service(ctx(), *recorder_);
  ASSERT_TRUE(service.process(fe, {}));

  std::vector<std::string> waits;
  for (const auto& s : clock_.steps()) {
    if (s != "request") waits.push_back(s);
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"retry", "retry", "retry", "retry", "retry-long",
                                             "retry-long"}));
  expectAdvanced();
}

TEST_F(UploadTest, ABatchWhoseRequestCannotBeBuiltIsKeptAndTheLoopGoesOn) {
  setEndpoint("no scheme here");
  ASSERT_TRUE(store_->ReloadConfig());
  up::DataService service(ctx(), *recorder_);
  ev::EventQueue queue(ev::LOG_EVENT_CHAN_CAPACITY);
  std::jthread loop([&](std::stop_token stop) { service.StartDataService(queue, stop); });

  ASSERT_TRUE(queue.send(batch()));
  ASSERT_TRUE(log_.waitFor(spdlog::level::err,
                           "Failed to send log, status code is 0, please check above logs."))
      << log_.dump();
  EXPECT_TRUE(log_.anyStartsWith(spdlog::level::err, "Create request error: "));
  EXPECT_TRUE(log_.has(spdlog::level::err, "Failed to create request, please check."));
  // The report is the batch's last step.
  std::vector<std::string> reported;
  EXPECT_TRUE(testsupport::waitUntil([&] {
    for (auto& r : reports()) reported.push_back(std::move(r));
    return !reported.empty();
  }));
  EXPECT_EQ(reported, std::vector<std::string>{"MAVRO.AGENT.0004|Send log data to server failed."});
  expectKept();
  EXPECT_TRUE(clock_.steps().empty()) << "no resend of a request that cannot be built";
  EXPECT_TRUE(logRequests().empty());

  setEndpoint(sim_.baseUrl());
  ASSERT_TRUE(store_->ReloadConfig());
  sim_.enqueue(Match::of(Route::Logs), Reply::json(201));
  ASSERT_TRUE(queue.send(batch()));
  ASSERT_TRUE(log_.waitFor(spdlog::level::info, "Finished to send logs to server."));
  EXPECT_TRUE(testsupport::waitUntil([&] {
    auto s = fileState();
    return s && s->OffSet == END;
  }));
  expectAdvanced();
}

TEST_F(UploadTest, EventLogBatchesCommitThroughTheOwnersHook) {
  std::vector<std::pair<std::string, std::uint64_t>> commits;
  up::DataService service(
      ctx(), *recorder_,
      [&](const std::string& channel, const std::string& topic, std::uint64_t recordId) {
        commits.emplace_back(channel + "/" + topic, recordId);
      });
  sim_.enqueue(Match::of(Route::Logs), {Reply::json(201), Reply::json(200)});
  for (int i = 0; i < 2; ++i) {
    ev::FileEvent fe;
    fe.IsWindowsOsLog = true;
    fe.WindowsOsLogChannelState = {"System", 100, false};
    fe.Offset = 140;
    fe.LogEvent = {{{"event", 1714566896789, "System", "10.0.0.5", "host-a", 0}}, "t-1", "g-1"};
    ASSERT_TRUE(service.process(fe, {}));
  }
  EXPECT_EQ(commits, (std::vector<std::pair<std::string, std::uint64_t>>{{"System/t-1", 140},
                                                                         {"System/t-1", 100}}))
      << "advance to the last record read, keep at the start";
  EXPECT_TRUE(log_.has(spdlog::level::info,
                       "A group of logs from [] arrived and await to send to server..."));
  EXPECT_TRUE(recorder_->States().States.empty()) << "the file record is not touched";
  // The same without a hook: nothing to commit, nothing fails.
  up::DataService noHook(ctx(), *recorder_);
  sim_.enqueue(Match::of(Route::Logs), Reply::json(201));
  ev::FileEvent fe;
  fe.IsWindowsOsLog = true;
  fe.LogEvent.LogGroupId = "g-1";
  EXPECT_TRUE(noHook.process(fe, {}));
}

// --- stopping -----------------------------------------------------------------------------------

TEST_F(UploadTest, AStopEndsEveryWaitOfTheSendingTaskWithoutCommittingTheBatchInHand) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: the queue stays empty
    Wait waitsOn;                // the wait the stop ends
    int passed;                  // waits before it, moved past by the test
    bool committed;
  };
  const std::vector<Case> cases = {
      {"empty queue", std::nullopt, Wait::LogSendRetry, 0, false},
      {"network retry", Reply::close(), Wait::LogSendRetry, 0, false},
      {"server error retry", Reply::json(503, "busy"), Wait::LogSendRetry, 0, false},
      {"pause", Reply::json(400, errorBody("MAVRO.0307", "quota")), Wait::LogSendPause, 1, true},
      {"back-off after a refusal", Reply::json(400, errorBody("MAVRO.0401", "bad")),
       Wait::LogRefusalBackoff, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    newRecorder("stop-" + std::to_string(&c - &cases[0]));
    sim_.clearScripts();
    clock_.clear();
    clock_.clock.setAutoAdvance(false);  // every wait lasts until time moves or a stop
    up::DataService service(ctx(), *recorder_);
    ev::EventQueue queue(ev::LOG_EVENT_CHAN_CAPACITY);
    std::atomic<bool> ended = false;
    std::jthread loop([&](std::stop_token stop) {
      service.StartDataService(queue, stop);
      ended = true;
    });
    if (c.reply) {
      sim_.enqueue(Match::of(Route::Logs), *c.reply);
      ASSERT_TRUE(queue.send(batch()));
      for (int i = 0; i < c.passed; ++i) ASSERT_TRUE(clock_.clock.advanceToNextDeadline());
      ASSERT_TRUE(testsupport::waitUntil([&] { return clock_.asked(c.waitsOn); })) << log_.dump();
    }
    EXPECT_FALSE(ended);
    loop.request_stop();
    EXPECT_TRUE(testsupport::waitUntil([&] { return ended.load(); }, 5s));
    loop.join();
    if (c.reply) {
      if (c.committed) {
        expectKept();
      } else {
        expectNotCommitted();
      }
    }
  }
}

}  // namespace
