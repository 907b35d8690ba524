#pragma once
// The queues through which the heartbeat and the services exchange data. The agent builds one set
// at start-up (in the service context) and never closes them.
#include <memory>
#include <string>

#include "core/channel/hb_entity.h"
#include "core/runtime/channel.h"

namespace agent::channel {

inline constexpr std::size_t KYMO_CONFIG_CHAN_CAPACITY = 20;
inline constexpr std::size_t MAVRO_CONFIG_CHAN_CAPACITY = 20;
inline constexpr std::size_t SERVICES_CH_DATA_CAPACITY = 20;

struct Queues {
  // Declaration order is creation order.
  // Configuration texts pushed by the heartbeat consumer, one per successful heartbeat.
  runtime::Channel<std::string> kymoConfig{KYMO_CONFIG_CHAN_CAPACITY};
  runtime::Channel<std::string> mavroConfig{MAVRO_CONFIG_CHAN_CAPACITY};
  // Detail texts services report for the next heartbeat.
  runtime::Channel<HBServiceData> servicesData{SERVICES_CH_DATA_CAPACITY};
};

}  // namespace agent::channel
