#pragma once
// Events as event plug-ins print them and the metrics service's "/events" takes them.
#include <cstdint>
#include <string>
#include <vector>

#include "core/utils/text/json_writer.h"

namespace agent::kymo::model {

struct KymoEventDetail {
  std::string Content{};       // "content", left out when empty
  std::string GroupID{};       // "group_id", left out when empty
  std::string ResourceID{};    // "resource_id", left out when empty
  std::string ResourceName{};  // "resource_name"
  std::string EventState{};    // "event_state"
  std::string EventLevel{};    // "event_level"
  std::string EventUser{};     // "event_user"
  std::string EventType{};     // "event_type", left out when empty
};

struct KymoEventData {
  std::string EventName{};    // "event_name"
  std::string EventSource{};  // "event_source", left out when empty
  std::int64_t Time = 0;      // "time"
  KymoEventDetail Detail{};   // "detail"
};

using KymoEventDataArr = std::vector<KymoEventData>;

// The wire form: compact, keys in declaration order, the members marked above left out when
// empty. An empty list is written as null, as an empty list of data points is.
void write(utils::json::Writer& w, const KymoEventData& e);
void write(utils::json::Writer& w, const KymoEventDataArr& arr);
std::string toJson(const KymoEventDataArr& arr);

}  // namespace agent::kymo::model
