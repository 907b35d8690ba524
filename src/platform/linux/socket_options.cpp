/*
 * Sets SO_REUSEADDR, which has to happen before bind() to have an effect there.
 */
#include "platform/socket_options.h"

#include <sys/socket.h>

namespace agent::platform {

bool allowTimeWaitPortReuse(std::intptr_t socket) {
  int on = 1;
  return ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

}  // namespace agent::platform
