#include "core/mavro/upload/data_service.h"

#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/logs/loggers.h"
#include "core/mavro/errs/errors.h"
#include "core/utils/text/json_writer.h"
#include "core/utils/text/strings.h"

namespace agent::mavro::upload {

namespace {

constexpr int BAD_REQUEST = 400;
constexpr int UNAUTHORIZED = 401;
// The most of a server's answer an error report keeps.
constexpr std::size_t MAX_REPORTED_ANSWER = 1024;
// A batch refused for its content this many times in a row is dropped, so it cannot stall its
// file for ever.
constexpr int MAX_CONTENT_REFUSALS = 5;
constexpr std::size_t MAX_TRACKED_REFUSALS = 1024;

using event::FileEvent;

// Where a batch's position goes once its answer is known: past the batch, or back to its start
// so the same content is read and sent again on a later tick.
enum class Commit { Advance, Keep };

// What goes on the mavro error queue.
enum class Report {
  None,
  Server,       // the server's code and details
  OwnWithBody,  // `own`'s code and the response body
  Own,          // `own` as it is
};

// One outcome of a batch: what it matches, the line logged, and what follows.
struct Outcome {
  bool (*matches)(const FileEvent& fe);
  void (*log)(const FileEvent& fe);
  Commit commit;
  Report report;
  const channel::MavroError* own;
  bool pause;    // nothing more is sent for LogSendPause
  bool refused;  // the server refused the content: the same batch is refused again if re-sent
};

bool hasMavroCode(const FileEvent& fe) {
  return fe.ErrRes.Message.Code.find("MAVRO") != std::string::npos;
}

std::string details(const FileEvent& fe) {
  return utils::json::logSafe(fe.ErrRes.Message.Details);
}
std::string response(const FileEvent& fe) {
  return utils::json::logSafe(fe.ResponseStr);
}
const std::string& path(const FileEvent& fe) {
  return fe.FileState.FilePath;
}

// Read in order; the first row that matches applies, and the last matches every batch.
const Outcome OUTCOMES[] = {
    {// the batch could not be compressed
     [](const FileEvent& fe) { return !fe.SuccessPreProcessLogEvent; },
     [](const FileEvent& fe) {
       logs::mavroLogger().error(
           "Failed to process log data from log file [{}], the log data is dismissed.", path(fe));
     },
     Commit::Advance, Report::None, nullptr, false, false},
    {// accepted
     [](const FileEvent& fe) { return fe.ResStatusCode == STATUS_CREATED; },
     [](const FileEvent&) { logs::mavroLogger().info("Finished to send logs to server."); },
     Commit::Advance, Report::None, nullptr, false, false},
    {// refused with a code of the drop list
     [](const FileEvent& fe) {
       return fe.ResStatusCode == BAD_REQUEST && isNeedDrop(fe.ErrRes.Message.Code);
     },
     [](const FileEvent& fe) {
       logs::mavroLogger().error(
           "Failed to send log, drop it. Response is {}, and the log file is [{}].", details(fe),
           path(fe));
     },
     Commit::Advance, Report::Server, nullptr, false, false},
    {// refused with the pause code: every batch waits behind the pause, and the extraction tasks
     // stop once the queue is full
     [](const FileEvent& fe) {
       return fe.ResStatusCode == BAD_REQUEST && fe.ErrRes.Message.Code == PAUSE_CODE;
     },
     [](const FileEvent& fe) {
       logs::mavroLogger().error(
           "Failed to send log, not drop. Response is {}, and the log file is [{}].", details(fe),
           path(fe));
     },
     Commit::Keep, Report::Server, nullptr, true, false},
    {// refused with another code of the log service
     [](const FileEvent& fe) { return fe.ResStatusCode == BAD_REQUEST && hasMavroCode(fe); },
     [](const FileEvent& fe) {
       logs::mavroLogger().error(
           "Failed to send log, not drop. Response is {}, and the log file is [{}].", details(fe),
           path(fe));
     },
     Commit::Keep, Report::Server, nullptr, false, true},
    {// refused for a reason the server does not name
     [](const FileEvent& fe) { return fe.ResStatusCode == BAD_REQUEST; },
     [](const FileEvent& fe) {
       logs::mavroLogger().error(
           "Failed to send log and response code is 400, response is {{{}}} ,the log file [{}] "
           "will be continued to collect.",
           response(fe), path(fe));
     },
     Commit::Keep, Report::OwnWithBody, &errs::BAD_REQUEST_UNKONOW_ERR, false, true},
    {// the user may not put log events
     [](const FileEvent& fe) { return fe.ResStatusCode == UNAUTHORIZED && hasMavroCode(fe); },
     [](const FileEvent& fe) {
       logs::mavroLogger().error(
           "Current user has no access to put log events,please check user status,response is "
           "{{{}}}",
           details(fe));
     },
     Commit::Keep, Report::Server, nullptr, false, false},
    {// the signature was refused
     [](const FileEvent& fe) { return fe.ResStatusCode == UNAUTHORIZED; },
     [](const FileEvent& fe) {
       logs::mavroLogger().error(
           "Failed to send log due to authorization failed, response is {{{}}},please check "
           "configuration file conf.json. ",
           response(fe));
     },
     Commit::Keep, Report::OwnWithBody, &errs::AUTHORIZATION_FAILED_UNKOWN_ERR, false, false},
    {// any other status, or none (no request could be made)
     [](const FileEvent&) { return true; },
     [](const FileEvent& fe) {
       logs::mavroLogger().error("Failed to send log, status code is {}, please check above logs.",
                                 fe.ResStatusCode);
     },
     Commit::Keep, Report::Own, &errs::SEND_LOG_DATA_FAILED, false, false},
};

// Where a batch starts: what is refused again when the batch is read and sent again, even with
// lines the file gained since.
std::string batchStart(const FileEvent& fe) {
  return fe.IsWindowsOsLog ? fmt::format("{}\n{}", fe.WindowsOsLogChannelState.Channel,
                                         fe.WindowsOsLogChannelState.RecordId)
                           : fmt::format("{}\n{}", fe.FileState.FilePath, fe.FileState.OffSet);
}

const Outcome& outcomeOf(const FileEvent& fe) {
  for (const Outcome& o : OUTCOMES) {
    if (o.matches(fe)) return o;
  }
  return OUTCOMES[std::size(OUTCOMES) - 1];
}

}  // namespace

DataService::DataService(UploadContext& ctx, file::Recorder& recorder,
                         EventLogCommit eventLogCommit)
    : ctx_(ctx), recorder_(recorder), eventLogCommit_(std::move(eventLogCommit)), sender_(ctx) {}

void DataService::StartDataService(event::EventQueue& queue, std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto fe = queue.recv(stop);
    if (!fe) return;  // stopped, or the queue closed and drained
    if (!process(*fe, stop)) return;
  }
}

bool DataService::process(event::FileEvent& fe, std::stop_token stop) {
  logs::mavroLogger().info("A group of logs from [{}] arrived and await to send to server...",
                           fe.FileState.FilePath);
  // Counted before sending, which releases the records.
  const std::uint64_t events = fe.LogEvent.LogEvents.size();
  if (!sender_.SendLogDataToServer(fe, stop)) return false;

  const Outcome& outcome = outcomeOf(fe);
  outcome.log(fe);
  const int refusals = outcome.refused ? countRefusal(fe) : 0;
  if (!outcome.refused) forgetRefusals(fe);
  const bool drop = refusals >= MAX_CONTENT_REFUSALS;
  if (outcome.commit == Commit::Advance || drop) {
    advance(fe, events);
  } else {
    keep(fe);
  }
  switch (outcome.report) {
    case Report::None:
      break;
    case Report::Server:
      report(fe.ErrRes.Message.Code, fe.ErrRes.Message.Details);
      break;
    case Report::OwnWithBody:
      report(outcome.own->Code, fe.ResponseStr);
      break;
    case Report::Own:
      report(outcome.own->Code, outcome.own->Message);
      break;
  }
  if (drop) {
    dropRefused(fe, refusals);
    return true;
  }
  if (refusals > 0) {
    // Sent again at once, the same content would be refused again: each refusal doubles the wait.
    return ctx_.clock.sleepFor(
        stop, ctx_.clock.duration(runtime::Wait::LogRefusalBackoff) * (1 << (refusals - 1)));
  }
  return !outcome.pause || ctx_.clock.sleep(stop, runtime::Wait::LogSendPause);
}

int DataService::countRefusal(const event::FileEvent& fe) {
  // Bounded: the batches refused at one time are few, and losing a count only delays a drop.
  if (refusals_.size() >= MAX_TRACKED_REFUSALS) refusals_.clear();
  return ++refusals_[batchStart(fe)];
}

void DataService::forgetRefusals(const event::FileEvent& fe) {
  if (!refusals_.empty()) refusals_.erase(batchStart(fe));
}

void DataService::dropRefused(const event::FileEvent& fe, int refusals) {
  const std::string& source =
      fe.IsWindowsOsLog ? fe.WindowsOsLogChannelState.Channel : fe.FileState.FilePath;
  const std::uint64_t from =
      fe.IsWindowsOsLog ? fe.WindowsOsLogChannelState.RecordId : fe.FileState.OffSet;
  logs::mavroLogger().error(
      "The server refused the logs of [{}] from {} to {} {} times in a row for their content: "
      "they are dropped.",
      source, from, fe.Offset, refusals);
  report(errs::REFUSED_BATCH_DROPPED.Code,
         fmt::format("The logs of [{}] from {} to {} were refused {} times and dropped; the last "
                     "answer: {}",
                     source, from, fe.Offset, refusals,
                     fe.ErrRes.Message.Code.empty() ? fe.ResponseStr : fe.ErrRes.Message.Details));
  refusals_.erase(batchStart(fe));
}

void DataService::advance(const event::FileEvent& fe, std::uint64_t events) {
  if (fe.IsWindowsOsLog) {
    if (eventLogCommit_) {
      eventLogCommit_(fe.WindowsOsLogChannelState.Channel, fe.LogEvent.LogTopicId, fe.Offset);
    }
    return;
  }
  recorder_.UpdateRecord(fe.FileState, fe.Offset, fe.FileState.LineNumber + events);
}

void DataService::keep(const event::FileEvent& fe) {
  if (fe.IsWindowsOsLog) {
    if (eventLogCommit_) {
      eventLogCommit_(fe.WindowsOsLogChannelState.Channel, fe.LogEvent.LogTopicId,
                      fe.WindowsOsLogChannelState.RecordId);
    }
    return;
  }
  recorder_.UpdateRecord(fe.FileState, fe.FileState.OffSet, fe.FileState.LineNumber);
}

void DataService::report(std::string code, std::string message) {
  // The queue holds 100 reports and one heartbeat carries them all: an answer body (up to the
  // client's 16 MiB) is cut to its first KiB.
  if (message.size() > MAX_REPORTED_ANSWER) message = utils::SubStr(message, MAX_REPORTED_ANSWER);
  ctx_.mavroErrors.PushError({std::move(code), std::move(message)});
}

}  // namespace agent::mavro::upload
