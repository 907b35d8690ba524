#pragma once
// Events as event plug-ins print them and the metrics service's "/events" takes them.
#include <cstdint>
#include <string>
#include <vector>

namespace agent::kymo::model {

struct KymoEventDetail {
  std::string Content;       // "content"
  std::string GroupID;       // "group_id"
  std::string ResourceID;    // "resource_id"
  std::string ResourceName;  // "resource_name"
  std::string EventState;    // "event_state"
  std::string EventLevel;    // "event_level"
  std::string EventUser;     // "event_user"
  std::string EventType;     // "event_type"
};

struct KymoEventData {
  std::string EventName;    // "event_name"
  std::string EventSource;  // "event_source"
  std::int64_t Time = 0;    // "time"
  KymoEventDetail Detail;   // "detail"
};

using KymoEventDataArr = std::vector<KymoEventData>;

}  // namespace agent::kymo::model
