#pragma once
// What the sending task works with: the agent's environment and the log service's own state, its
// configuration store (the endpoint) and its error queue (reports for the heartbeat). The service
// owns both; the task gets them in one reference.
#include "core/channel/mavro_errors.h"
#include "core/context/service_context.h"
#include "core/mavro/config/mavro_config.h"

namespace agent::mavro::upload {

struct UploadContext : context::ServiceContext {
  UploadContext(const context::ServiceContext& env, const config::ConfigStore& store,
                channel::MavroErrorQueue& errors)
      : context::ServiceContext(env), mavroConfig(store), mavroErrors(errors) {}

  const config::ConfigStore& mavroConfig;
  channel::MavroErrorQueue& mavroErrors;
};

}  // namespace agent::mavro::upload
