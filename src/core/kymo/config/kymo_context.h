#pragma once
// What the metrics service's tasks work with: the agent's environment and the service's own
// configuration store. The service owns the store; the tasks get both in one reference.
#include "core/context/service_context.h"
#include "core/kymo/config/kymo_config.h"

namespace agent::kymo {

struct KymoContext : context::ServiceContext {
  KymoContext(const context::ServiceContext& env, config::ConfigStore& store)
      : context::ServiceContext(env), kymoConfig(store) {}

  config::ConfigStore& kymoConfig;
};

}  // namespace agent::kymo
