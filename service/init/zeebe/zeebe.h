// Making the workflow-engine client from the configuration record.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/errors/opened.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/settings.h"

namespace fennick::zeebe {

// What NewZeebe gives: on success the client and its clean-up (it closes the
// client; a close error is logged as "zb close error: %s"), no error; on failure
// only the error.
using NewZeebeResult = errors::Opened<Client>;

// Makes the client from `cfg.GatewayAddress` and `cfg.UsePlaintextConnection`
// with the ZEEBE_* environment overrides applied. The channel is created without
// waiting for a connection, so an unreachable gateway is no failure; bad
// settings are (see ResolveSettings and ResolveWorkerSettings), as is a CA file
// without certificates. Its job workers use the worker settings of `cfg`.
// With OAuth credentials over a plaintext channel a warning line goes to
// standard error.
NewZeebeResult NewZeebe(const config::Zeebe& cfg);
// The same, reading the environment through `env`.
NewZeebeResult NewZeebe(const config::Zeebe& cfg, const Environment& env);

}  // namespace fennick::zeebe
