// Free TCP ports on the loopback interface for servers that tests start.
#pragma once

namespace fennick::testsupport {

// A TCP port on 127.0.0.1 that was free a moment ago: binds port 0, reads the
// port the kernel chose and closes the socket. Another process may take it
// before the caller binds it, so starters retry with a new port on failure.
// Returns 0 when no socket could be bound.
int FreeLoopbackPort();

}  // namespace fennick::testsupport
