#pragma once
// Dropping a connection from inside an HTTP handler, which httplib does not offer.

namespace cloudsim {

// Shuts down this process's server-side socket whose local port is `localPort` and whose peer
// port is `remotePort`, so the client sees the connection close without an answer. False when no
// such socket was found.
bool abortConnection(int localPort, int remotePort);

}  // namespace cloudsim
