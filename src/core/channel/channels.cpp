/*
 * Keeps one process-wide set of four bounded queues in a function-local static. Each accessor
 * hands out a reference into that set, so a sender and a receiver naming the same queue meet on
 * one object.
 */
#include "core/channel/channels.h"

namespace agent::channel {
namespace {

struct Queues {
  // Declaration order is creation order.
  runtime::Channel<std::string> kymoConfig{KYMO_CONFIG_CHAN_CAPACITY};
  runtime::Channel<std::unique_ptr<HBEntity>> heartBeat{HEARTBEAT_CHAN_CAPACITY};
  runtime::Channel<std::string> mavroConfig{MAVRO_CONFIG_CHAN_CAPACITY};
  runtime::Channel<HBServiceData> servicesData{SERVICES_CH_DATA_CAPACITY};
};

Queues& queues() {
  // Built on the first call; concurrent first callers wait until that construction is done.
  static Queues q;
  return q;
}

}  // namespace

runtime::Channel<std::string>& chKymoConfigChan() {
  return queues().kymoConfig;
}
runtime::Channel<std::string>& chMavroConfigChan() {
  return queues().mavroConfig;
}
runtime::Channel<std::unique_ptr<HBEntity>>& GetHeartBeatChan() {
  return queues().heartBeat;
}
runtime::Channel<HBServiceData>& GetServicesChData() {
  return queues().servicesData;
}

// Builds the set now instead of at the first accessor call; repeated calls change nothing.
void initChannels() {
  queues();
}

}  // namespace agent::channel
