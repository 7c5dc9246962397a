// Settings from FENNICK_ environment variables, names that shell exports and
// systemd environment files accept (both refuse the dotted LOG.LEVEL form).
//
// FENNICK_ followed by a key's path in capitals with "_" between the levels
// (FENNICK_LOG_LEVEL, FENNICK_API_TIMEOUT, FENNICK_FLOWTYPENAME) sets that key
// whether or not the file has it, over the file's value and over the dotted
// variable. FENNICK_<KEY>_FILE reads the value from a file instead (mounted
// secrets), with one trailing line feed ("\n" or "\r\n") dropped. Setting both
// for one key is an error. An empty variable, like an empty file, sets nothing.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "service/util/json/value.h"

namespace fennick::appconfig {

// Where a FENNICK_ variable set a key's value.
struct EnvSource {
  std::string variable;  // FENNICK_LOG_LEVEL, or FENNICK_LOG_LEVEL_FILE
  std::string file;      // the path read for a _FILE variable; empty otherwise
};

struct EnvSettings {
  // The keys set, by field path as Decode names fields ("Log.Level").
  std::map<std::string, EnvSource> sources;
  // One line per variable that could not be used, naming it (and the path it
  // names); never a value read from a file.
  std::vector<std::string> errors;
};

// The largest file a FENNICK_<KEY>_FILE variable may name: the value is a
// setting or a secret, and a path like /dev/zero must not exhaust memory.
inline constexpr std::size_t kMaxEnvFileBytes = std::size_t{1} << 20;

// The FENNICK_ variable of the key with field path `path` ("Log.Level" gives
// FENNICK_LOG_LEVEL).
std::string EnvVariable(const std::string& path);

// Sets in `tree` (lower-cased keys) every key that a FENNICK_ variable gives,
// adding sections the file lacks. A section that the tree holds as something
// other than an object or null is left alone for Decode to refuse.
EnvSettings ApplyPrefixedEnvironment(json::Value& tree);

}  // namespace fennick::appconfig
