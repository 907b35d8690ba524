#pragma once
// The process-wide queues through which the heartbeat and the services exchange data. They exist
// for the life of the process and are never closed by the agent.
#include <memory>
#include <string>

#include "core/channel/hb_entity.h"
#include "core/runtime/channel.h"

namespace agent::channel {

inline constexpr std::size_t KYMO_CONFIG_CHAN_CAPACITY = 20;
inline constexpr std::size_t HEARTBEAT_CHAN_CAPACITY = 1;
inline constexpr std::size_t MAVRO_CONFIG_CHAN_CAPACITY = 20;
inline constexpr std::size_t SERVICES_CH_DATA_CAPACITY = 20;

// Configuration texts pushed by the heartbeat consumer, one per successful heartbeat.
runtime::Channel<std::string>& chKymoConfigChan();
runtime::Channel<std::string>& chMavroConfigChan();

// One heartbeat entity a minute, from the producer to the consumer.
runtime::Channel<std::unique_ptr<HBEntity>>& GetHeartBeatChan();

// Detail texts services report for the next heartbeat.
runtime::Channel<HBServiceData>& GetServicesChData();

// Creates the queues in their fixed order; called once at start-up (later calls do nothing).
void initChannels();

}  // namespace agent::channel
