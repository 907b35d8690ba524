#pragma once
// The heartbeat document: the entity the agent posts and the answer it gets back.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::channel {

// The project's version, set once in the build (CMake's project version).
inline constexpr const char* AGENT_VERSION = AGENT_VERSION_TEXT;

using StatusEnum = int;
inline constexpr StatusEnum STATUS_RUNNING = 0;
inline constexpr StatusEnum STATUS_STOPPED = 1;
inline constexpr StatusEnum STATUS_UPGRADING = 2;

using AgentStatus = std::string;

// "running", "stopped", "upgrading", or "unknown" for any other value.
AgentStatus MapStatus(StatusEnum status);

struct ServiceMetaData {
  bool Enable = true;
  std::string Detail;
};
using MavroMetaData = ServiceMetaData;
using KymoMetaData = ServiceMetaData;

struct MetaData {
  std::string Version;
  std::string OSName;
  std::string OSArch;
  MavroMetaData MAVRO;
  KymoMetaData KYMO;
};

struct HBEntity {
  std::string InstanceId;
  AgentStatus Status;
  std::int64_t TimeStamp = 0;
  channel::MetaData MetaData;

  // The compact wire form, members always present, in declaration order.
  std::string toJson() const;
};

// Builds an entity; `instanceId` is the general configuration's instance id at this moment.
HBEntity NewHBEntity(std::string instanceId, StatusEnum status, std::int64_t time,
                     std::string mavroDetails, std::string kymoDetails);

struct HBResponse {
  std::string Version;
  std::string DownloadUrl;
  std::string MavroConfig;
  std::string KymoConfig;
  std::string Md5;
  std::string Sha256;  // optional; checked as well when the server sends it
};

// Reads an answer: keys match without regard to case, unknown keys are ignored, every listed
// member must be a string (or absent); anything else makes the whole answer unreadable.
utils::Result<HBResponse> parseHBResponse(std::string_view body);

struct HBServiceData {
  std::string Service;  // "MAVRO" or "KYMO"
  std::string Detail;
};

}  // namespace agent::channel
