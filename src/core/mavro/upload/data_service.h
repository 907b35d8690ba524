#pragma once
// The log sending task: the one consumer of the log event queue. Each batch is sent
// (LogSender) and its outcome settled: the position is committed past the batch (Advance: sent,
// dropped by the server, or unprocessable), or committed back to where the batch started (Keep:
// the same content is read and sent again on a later tick). Every outcome other than success and
// an unprocessable batch is also reported on the mavro error queue. A batch the server refuses for
// its content is sent again after a wait that doubles at each refusal, and dropped (reported) at
// the fifth refusal in a row, so it cannot stall its file for ever.
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "core/mavro/event/log_event.h"
#include "core/mavro/file/recorder.h"
#include "core/mavro/upload/log_sender.h"
#include "core/mavro/upload/upload_context.h"

namespace agent::mavro::upload {

// Sets an event-log channel's record id for the topic whose batch it settles (the owner's
// event-log record); may be empty.
using EventLogCommit = std::function<void(const std::string& channel, const std::string& topic,
                                          std::uint64_t recordId)>;

// The server code after which the task sends nothing for LogSendPause.
inline constexpr std::string_view PAUSE_CODE = "MAVRO.0307";

class DataService {
 public:
  // `ctx` and `recorder` must outlive the object.
  DataService(UploadContext& ctx, file::Recorder& recorder, EventLogCommit eventLogCommit = {});
  DataService(const DataService&) = delete;
  DataService& operator=(const DataService&) = delete;

  // Takes batches from `queue` in order and settles each, until `stop` is requested or the
  // queue is closed. A batch in hand when the stop comes is not committed.
  void StartDataService(event::EventQueue& queue, std::stop_token stop);

  // Sends one batch and settles it. False when stopped before the batch was settled (or during
  // the pause that follows it).
  bool process(event::FileEvent& fe, std::stop_token stop);

 private:
  // `events`: how many records the batch held (sending releases them).
  void advance(const event::FileEvent& fe, std::uint64_t events);
  void keep(const event::FileEvent& fe);
  void report(std::string code, std::string message);
  // Counts a refusal of the batch's content (in a row, by where the batch starts).
  int countRefusal(const event::FileEvent& fe);
  void forgetRefusals(const event::FileEvent& fe);
  void dropRefused(const event::FileEvent& fe, int refusals);

  UploadContext& ctx_;
  file::Recorder& recorder_;
  EventLogCommit eventLogCommit_;
  LogSender sender_;
  std::map<std::string, int> refusals_;  // refusals in a row, by where the batch starts
};

}  // namespace agent::mavro::upload
