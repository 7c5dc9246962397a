// Free TCP ports and listening sockets on the loopback interface for servers
// that tests start.
#pragma once

namespace fennick::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago: binds port 0, reads the
// port the kernel chose and closes the socket. Another process may take it
// before the caller binds it, so starters retry with a new port on failure.
// Returns 0 when no socket could be bound.
int FreeLoopbackPort();

// A TCP socket listening on 127.0.0.1 at a port the kernel chose, with
// `backlog`; sets `*port`. Returns the socket, or -1 when it could not be made.
int ListenOnLoopback(int backlog, int* port);

}  // namespace fennick::testsupport
