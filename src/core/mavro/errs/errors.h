#pragma once
// The log service's coded error reports, carried to the server by the next heartbeat.
#include <string>
#include <vector>

#include "core/runtime/channel.h"

namespace agent::mavro::errs {

struct MavroError {
  std::string Code;
  std::string Message;
};

struct MavroDetail {
  std::vector<MavroError> Errors;
};

inline constexpr std::size_t MAVRO_ERROR_CHAN_CAPACITY = 100;

inline const MavroError NO_FILES_FOUNT{"MAVRO.AGENT.0001",
                                       "There is no files under the extractor path."};
inline const MavroError SEND_LOG_DATA_FAILED{"MAVRO.AGENT.0004", "Send log data to server failed."};
inline const MavroError BAD_REQUEST_UNKONOW_ERR{
    "MAVRO.AGENT.0005", "Unknown reason to put log failed, and http code is 400"};
inline const MavroError AUTHORIZATION_FAILED_UNKOWN_ERR{
    "MAVRO.AGENT.0006", "Unknown reason to authorize failed, and http code is 401"};
inline const MavroError ERR_WRITE_MAVRO_CONFIG_FILE{"MAVRO.AGENT.0007",
                                                    "Failed to update local mavro config file"};

// The log service's reports waiting for the next heartbeat.
class ErrorQueue {
 public:
  // Never blocks: a report that finds the queue full is dropped.
  void PushError(MavroError e) { chan_.try_send(std::move(e)); }

  // Empties the queue (at most 100 records) into the JSON text of a MavroDetail:
  // {"errors":[{"code":..,"message":..},...]}.
  std::string GetMavroDetail();

 private:
  runtime::Channel<MavroError> chan_{MAVRO_ERROR_CHAN_CAPACITY};
};

}  // namespace agent::mavro::errs
