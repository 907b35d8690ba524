#include "platform/event_log.h"

namespace agent::platform {

// Linux keeps its system log in files, which the file readers collect.
EventLog* systemEventLog() {
  return nullptr;
}

}  // namespace agent::platform
