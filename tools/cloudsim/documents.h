#pragma once
// The documents the simulator serves by default.
#include <string>

#include "cloudsim/types.h"
#include "core/channel/hb_entity.h"

namespace cloudsim {

// The meta_data.json answer under `doc` (its mode decides between the document, garbage and 404).
Reply metaDataReply(const MetadataDoc& doc);
// The securitykey answer carrying `key` under `policy`'s mode and omissions.
Reply securityKeyReply(const TemporaryKey& key, const KeyPolicy& policy);

// A heartbeat answer: the members the agent reads, all strings.
struct HbAnswer {
  std::string version = agent::channel::AGENT_VERSION;  // the agent's own: no offer
  std::string downloadUrl;
  std::string mavroConfig;
  std::string kymoConfig;
  std::string md5;
};
std::string hbResponseJson(const HbAnswer& a);

// The assistant heartbeat answer {"config":{"assist_switch":on}}.
std::string assistantHeartbeatJson(bool assistSwitch);

// The built-in default answer of an endpoint route (not the metadata routes or files).
Reply defaultEndpointReply(Route r);

// The body of a 401 that names why the signature was refused.
std::string rejectionBody(const std::string& reason);

}  // namespace cloudsim
