#pragma once
// Options on sockets the HTTP library opens for us.
#include <cstdint>

namespace agent::platform {

// Lets an outgoing socket bind a local port whose previous connection is still in TIME_WAIT.
// A port held by a live socket still refuses the bind.
bool allowTimeWaitPortReuse(std::intptr_t socket);

}  // namespace agent::platform
