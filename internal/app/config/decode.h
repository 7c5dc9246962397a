// Turning a parsed configuration tree into Config: environment overrides and the
// lenient conversion of values to their fields' types.
#pragma once

#include "internal/app/config/config.h"
#include "internal/app/config/env.h"
#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::appconfig {

// Replaces every value the tree holds (objects excepted) by the environment
// variable named by its dotted key path in capitals (LOG.LEVEL) when that variable
// is set and not empty. Keys the tree lacks are never added.
void ApplyEnvironment(json::Value& tree);

// Decodes `tree` (lower-cased keys) into `out`; absent keys leave their fields
// as they are. Fails with "<n> error(s) decoding:" and one line per field that
// could not be converted, after one line per error of `env`. A field that `env`
// set names its variable in its error; one set from a file shows the path
// instead of the value.
errors::Status Decode(const json::Value& tree, Config& out, const EnvSettings& env = {});

}  // namespace fennick::appconfig
