/*
 * Turns agent state into the heartbeat's JSON text and turns the server's JSON answer back into a
 * struct. The outgoing side fills an entity and then writes it member by member; the incoming side
 * walks a table that pairs each JSON key with the struct member it fills.
 */
#include "core/channel/hb_entity.h"

#include "core/utils/text/json.h"
#include "platform/build_info.h"

namespace agent::channel {

AgentStatus MapStatus(StatusEnum status) {
  switch (status) {
    case STATUS_RUNNING:
      return "running";
    case STATUS_STOPPED:
      return "stopped";
    case STATUS_UPGRADING:
      return "upgrading";
    // StatusEnum is a plain int, so any number can arrive here; 7, for example, gives "unknown".
    default:
      return "unknown";
  }
}

HBEntity NewHBEntity(std::string instanceId, StatusEnum status, std::int64_t time,
                     std::string mavroDetails, std::string kymoDetails) {
  HBEntity e;
  e.InstanceId = std::move(instanceId);
  e.Status = MapStatus(status);
  e.TimeStamp = time;
  e.MetaData.Version = AGENT_VERSION;
  e.MetaData.OSName = platform::buildOsName();
  e.MetaData.OSArch = platform::buildOsArch();
  // Both services are reported as enabled whatever their detail says; an empty detail does not
  // switch the flag off.
  e.MetaData.MAVRO = {true, std::move(mavroDetails)};
  e.MetaData.KYMO = {true, std::move(kymoDetails)};
  return e;
}

std::string HBEntity::toJson() const {
  std::string out;
  utils::json::Writer w(out);
  // Writes one service as a nested object. It must run while meta_data is open, because it only
  // adds a key and its value to the object being written.
  auto service = [&](const char* key, const ServiceMetaData& m) {
    w.key(key)
        .beginObject()
        .key("enable")
        .value(m.Enable)
        .key("detail")
        .value(m.Detail)
        .endObject();
  };
  w.beginObject();
  w.key("instance_id").value(InstanceId);
  w.key("status").value(Status);
  w.key("time").value(TimeStamp);
  w.key("meta_data").beginObject();
  w.key("version").value(MetaData.Version);
  w.key("os_name").value(MetaData.OSName);
  w.key("os_arch").value(MetaData.OSArch);
  service("MAVRO", MetaData.MAVRO);
  service("KYMO", MetaData.KYMO);
  w.endObject();
  w.endObject();
  return out;
}

utils::Result<HBResponse> parseHBResponse(std::string_view body) {
  auto doc = utils::json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  // Members start as empty strings, which is what a caller sees after a "null" answer.
  HBResponse r;
  if (doc->is_null()) return r;  // "null" carries no member, like an empty object
  if (!doc->is_object()) return utils::fail("heartbeat response is not a JSON object");
  struct Field {
    const char* key;
    std::string HBResponse::*member;
  };
  // A new string member of the answer needs a row here, or it is never read.
  static constexpr Field kFields[] = {
      {"version", &HBResponse::Version},
      {"download_url", &HBResponse::DownloadUrl},
      {"mavro_config", &HBResponse::MavroConfig},
      {"kymo_config", &HBResponse::KymoConfig},
      {"md5", &HBResponse::Md5},
      {"sha256", &HBResponse::Sha256},
  };
  for (const auto& f : kFields) {
    auto v = utils::json::getString(*doc, f.key);
    // The first bad member ends the parse, so a caller never gets a half-filled answer.
    if (!v) return std::unexpected(v.error());
    r.*f.member = std::move(*v);
  }
  return r;
}

}  // namespace agent::channel
