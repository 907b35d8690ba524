#include "core/context/service_context.h"

namespace agent::context {

AgentContext::AgentContext(std::string agentDir) : AgentContext(std::move(agentDir), Parts{}) {}

// Members are built in the order the class declares them, so the port callback given to http_
// refers to general_ before that store exists; it may only run once general_ is built. The
// callback holds `this`, which ties it to this object's address. The clock, statistics and process
// sources passed in parts are borrowed and must outlive the context.
AgentContext::AgentContext(std::string agentDir, Parts parts)
    : parts_(std::move(parts)),
      http_([this] { return parts_.ports ? parts_.ports(general_) : general_.portSettings(); }),
      general_(agentDir, http_, parts_.clock ? *parts_.clock : runtime::systemClock()),
      sender_(general_, http_),
      context_{.clock = parts_.clock ? *parts_.clock : runtime::systemClock(),
               .agentDir = agentDir,
               .workDir = parts_.workDir,
               .stats = parts_.stats ? *parts_.stats : process::systemStatsSource(),
               .processes = parts_.processes ? *parts_.processes : process::systemProcessSource(),
               .http = http_,
               .general = general_,
               .sender = sender_,
               .queues = queues_} {}

}  // namespace agent::context
