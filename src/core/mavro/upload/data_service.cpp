#include "core/mavro/upload/data_service.h"

#include <utility>

#include "core/logs/loggers.h"
#include "core/mavro/errs/errors.h"
#include "core/utils/text/json_writer.h"

namespace agent::mavro::upload {

namespace {
constexpr int BAD_REQUEST = 400;
constexpr int UNAUTHORIZED = 401;
}  // namespace

DataService::DataService(context::ServiceContext& ctx, file::Recorder& recorder,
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
  auto& log = logs::mavroLogger();
  const std::string& path = fe.FileState.FilePath;
  log.info("A group of logs from [{}] arrived and await to send to server...", path);
  if (!sender_.SendLogDataToServer(fe, stop)) return false;

  const std::string& code = fe.ErrRes.Message.Code;
  const std::string& details = fe.ErrRes.Message.Details;
  if (!fe.SuccessPreProcessLogEvent) {
    log.error("Failed to process log data from log file [{}], the log data is dismissed.", path);
    advance(fe);
  } else if (fe.ResStatusCode == STATUS_CREATED) {
    log.info("Finished to send logs to server.");
    advance(fe);
  } else if (fe.ResStatusCode == BAD_REQUEST && isNeedDrop(code)) {
    log.error("Failed to send log, drop it. Response is {}, and the log file is [{}].",
              utils::json::logSafe(details), path);
    advance(fe);
    report(code, details);
  } else if (fe.ResStatusCode == BAD_REQUEST && code.find("MAVRO") != std::string::npos) {
    log.error("Failed to send log, not drop. Response is {}, and the log file is [{}].",
              utils::json::logSafe(details), path);
    keep(fe);
    report(code, details);
    // Every batch waits behind the pause; the extraction tasks stop once the queue is full.
    if (code == PAUSE_CODE && !ctx_.clock.sleep(stop, runtime::Wait::LogSendPause)) return false;
  } else if (fe.ResStatusCode == BAD_REQUEST) {
    log.error(
        "Failed to send log and response code is 400, response is {{{}}} ,the log file [{}] will "
        "be continued to collect.",
        utils::json::logSafe(fe.ResponseStr), path);
    keep(fe);
    report(errs::BAD_REQUEST_UNKONOW_ERR.Code, fe.ResponseStr);
  } else if (fe.ResStatusCode == UNAUTHORIZED && code.find("MAVRO") != std::string::npos) {
    log.error(
        "Current user has no access to put log events,please check user status,response is {{{}}}",
        utils::json::logSafe(details));
    keep(fe);
    report(code, details);
  } else if (fe.ResStatusCode == UNAUTHORIZED) {
    log.error(
        "Failed to send log due to authorization failed, response is {{{}}},please check "
        "configuration file conf.json. ",
        utils::json::logSafe(fe.ResponseStr));
    keep(fe);
    report(errs::AUTHORIZATION_FAILED_UNKOWN_ERR.Code, fe.ResponseStr);
  } else {
    log.error("Failed to send log, status code is {}, please check above logs.", fe.ResStatusCode);
    keep(fe);
    report(errs::SEND_LOG_DATA_FAILED.Code, errs::SEND_LOG_DATA_FAILED.Message);
  }
  return true;
}

void DataService::advance(const event::FileEvent& fe) {
  if (fe.IsWindowsOsLog) {
    if (eventLogCommit_) eventLogCommit_(fe.WindowsOsLogChannelState.Channel, fe.Offset);
    return;
  }
  recorder_.UpdateRecord(fe.FileState, fe.Offset,
                         fe.FileState.LineNumber + fe.LogEvent.LogEvents.size());
}

void DataService::keep(const event::FileEvent& fe) {
  if (fe.IsWindowsOsLog) {
    if (eventLogCommit_) {
      eventLogCommit_(fe.WindowsOsLogChannelState.Channel, fe.WindowsOsLogChannelState.RecordId);
    }
    return;
  }
  recorder_.UpdateRecord(fe.FileState, fe.FileState.OffSet, fe.FileState.LineNumber);
}

void DataService::report(std::string code, std::string message) {
  ctx_.mavroErrors.PushError({std::move(code), std::move(message)});
}

}  // namespace agent::mavro::upload
