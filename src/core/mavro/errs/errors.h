#pragma once
// The log service's error codes; the reports go to the heartbeat through
// channel::MavroErrorQueue.
#include "core/channel/mavro_errors.h"

namespace agent::mavro::errs {

using channel::MavroError;

inline const MavroError NO_FILES_FOUNT{"MAVRO.AGENT.0001",
                                       "There is no files under the extractor path."};
inline const MavroError SEND_LOG_DATA_FAILED{"MAVRO.AGENT.0004", "Send log data to server failed."};
inline const MavroError BAD_REQUEST_UNKONOW_ERR{
    "MAVRO.AGENT.0005", "Unknown reason to put log failed, and http code is 400"};
inline const MavroError AUTHORIZATION_FAILED_UNKOWN_ERR{
    "MAVRO.AGENT.0006", "Unknown reason to authorize failed, and http code is 401"};
inline const MavroError ERR_WRITE_MAVRO_CONFIG_FILE{"MAVRO.AGENT.0007",
                                                    "Failed to update local mavro config file"};
// A topic whose time expression or start mark does not compile; the report's message names the
// topic and the error instead of this text.
inline const MavroError INVALID_TOPIC_PATTERN{"MAVRO.AGENT.0008",
                                              "The time expression or start mark of a log topic "
                                              "is invalid."};
// A batch the server refused for its content on every one of its sends is dropped; the report's
// message names the file and the server's answer instead of this text.
inline const MavroError REFUSED_BATCH_DROPPED{"MAVRO.AGENT.0009",
                                              "A batch of logs refused for its content was "
                                              "dropped."};

}  // namespace agent::mavro::errs
