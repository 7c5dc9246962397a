// The configuration files of the process tests and the servers they name.
#pragma once

#include <string>

namespace fennick::testsupport {

// Writes <dir>/config.yaml: the settings a full start of the service needs (the
// job type, and connection sections naming a real Redis node and the gateway
// simulator on loopback, started on first use and kept for the test process)
// followed by `extra`, further top-level YAML such as a log section. Every test
// that starts the service writes its configuration through here. Returns the
// file's path, or an empty text (with a test failure added) when the servers
// could not be started. A non-empty `redis_address` names that Redis node
// instead, e.g. a port nothing listens on.
std::string WriteServiceConfig(const std::string& dir, const std::string& extra,
                               const std::string& redis_address = "");

}  // namespace fennick::testsupport
