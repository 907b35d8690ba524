#pragma once
// The queue of the log service's coded error reports, carried to the server by the next heartbeat.
#include <string>
#include <vector>

#include "core/runtime/channel.h"

namespace agent::channel {

struct MavroError {
  std::string Code;
  std::string Message;
};

struct MavroDetail {
  std::vector<MavroError> Errors;
};

inline constexpr std::size_t MAVRO_ERROR_CHAN_CAPACITY = 100;

class MavroErrorQueue {
 public:
  // Never blocks: a report that finds the queue full is dropped.
  void PushError(MavroError e) { chan_.try_send(std::move(e)); }

  // Empties the queue (at most 100 records) into the JSON text of a MavroDetail:
  // {"errors":[{"code":..,"message":..},...]}.
  std::string GetMavroDetail();

 private:
  runtime::Channel<MavroError> chan_{MAVRO_ERROR_CHAN_CAPACITY};
};

}  // namespace agent::channel
