#include "platform/socket_options.h"

#include <winsock2.h>

namespace agent::platform {

// Windows needs no option for this, and the one that looks right is dangerous:
//   - SO_REUSEADDR on Windows lets a socket bind a port that a live socket holds, taking over
//     its traffic; it would break the second half of the contract (and let a port be stolen).
//   - SO_EXCLUSIVEADDRUSE guards a port against such takers, but it also keeps the port unusable
//     while the connection closed on it lingers, the opposite of what is asked.
//   - With neither, Windows refuses to bind a port held by a live socket (WSAEADDRINUSE) and
//     lets a bind proceed on a port whose earlier connection only waits out TIME_WAIT; a connect
//     to the very same peer address and port may still fail with WSAEADDRINUSE until it ends, as
//     on Linux.
// So the socket is left as it is; the call only reports whether `socket` is one.
bool allowTimeWaitPortReuse(std::intptr_t socket) {
  int type = 0;
  int size = sizeof type;
  return ::getsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_TYPE,
                      reinterpret_cast<char*>(&type), &size) == 0;
}

}  // namespace agent::platform
