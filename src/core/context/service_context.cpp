#include "core/context/service_context.h"

namespace agent::context {

AgentContext::AgentContext(std::string agentDir)
    : http_([this] { return general_.portSettings(); }),
      general_(agentDir, http_),
      sender_(general_, http_),
      kymoConfig_(agentDir),
      mavroConfig_(agentDir, mavroErrors_),
      context_{.clock = runtime::systemClock(),
               .agentDir = agentDir,
               .workDir = {},
               .stats = process::systemStatsSource(),
               .processes = process::systemProcessSource(),
               .http = http_,
               .general = general_,
               .kymoConfig = kymoConfig_,
               .sender = sender_,
               .queues = queues_,
               .mavroErrors = mavroErrors_,
               .mavroConfig = mavroConfig_,
               .mavroReload = mavroReload_} {}

}  // namespace agent::context
