// The service's configuration record, loaded once at start-up from one file with
// environment overrides, and read-only afterwards.
//
// Loading rules:
// - The path gives the search directory (its part up to the last "/", made
//   absolute), the base name (the file name up to its last ".") and the type (what
//   follows that "."). In each search directory the files <base>.<type> are tried
//   for every accepted type in the order json, toml, yaml, yml, properties, props,
//   prop, hcl, dotenv, env, ini, then the bare base name; the first one found is
//   parsed as the type of the given path, whatever its own extension.
// - Keys match field names without regard to case.
// - A key the file sets can be overridden by the environment variable named by its
//   dotted path in capitals (LOG.LEVEL, REDIS.ADDRS); an empty variable does not
//   override, and a key the file lacks cannot be added.
// - Any key, in the file or not, can be set by FENNICK_ and its path in capitals
//   with "_" for "." (FENNICK_LOG_LEVEL), or read from the file that
//   FENNICK_<KEY>_FILE names; these win over the file and the dotted variable
//   (env.h). An error with them fails loading like a value that does not convert.
// - Values convert leniently: texts to integers with their base taken from a
//   "0x"/"0o"/"0b"/"0" prefix, truth values to 1/0 and "1"/"0", numbers to text,
//   "a,b" to a list of two texts.
#pragma once

#include <chrono>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/config/config.h"
#include "service/errors/errors.h"

namespace fennick::appconfig {

struct Config {
  std::string RunMode;
  bool PrintConfig = false;
  std::string FlowTypeName;
  config::Log Log;
  config::Zeebe Zeebe;
  config::Redis Redis;
  api::Config API;
  config::Metrics Metrics;

  // True exactly when RunMode is "debug".
  bool IsDebugMode() const { return RunMode == "debug"; }
};
// Its fields, in the order they are loaded and printed (config::VisitFields).
BOOST_DESCRIBE_STRUCT(Config, (),
                      (RunMode, PrintConfig, FlowTypeName, Log, Zeebe, Redis, API, Metrics))

// The loaded configuration: empty until MustLoad returns, read-only afterwards.
extern Config C;

// Why loading failed: the file could not be found, read or parsed (kRead), or a
// value could not be converted to its field's type (kDecode).
struct LoadError {
  enum class Stage { kRead, kDecode };
  Stage stage = Stage::kRead;
  errors::Error error;
};

// Loads a configuration from `paths` (each path sets the base name and type, the
// last one winning, and adds its directory to the search list). Never exits.
std::expected<Config, LoadError> Load(std::span<const std::string> paths);

// The one line MustLoad writes on standard error before exiting: local time as
// "YYYY/MM/DD hh:mm:ss ", then "Fatal error config file: " or "unable to decode
// into struct: ", a blank and the error text, then "\n".
std::string FatalLine(const LoadError& failure, std::chrono::system_clock::time_point now);

// Loads `paths` into C. Runs once per process: later calls do nothing, whatever
// their paths; concurrent callers wait for the first. On failure writes the fatal
// line and ends the process with status 1.
void MustLoadPaths(std::span<const std::string> paths);

template <typename... P>
void MustLoad(const P&... paths) {
  if constexpr (sizeof...(P) == 0) {
    MustLoadPaths({});
  } else {
    const std::string list[] = {std::string(paths)...};
    MustLoadPaths(list);
  }
}

// Indented JSON of `cfg` (one blank per level, fields in declaration order, a list
// that is empty as null, a non-empty Redis password masked), ending in "\n".
errors::Result<std::string> MarshalForPrint(const Config& cfg);

// When C.PrintConfig is set, writes C as indented JSON on standard output (or
// "[CONFIG] JSON marshal error: <reason>" if that fails). Never fails.
void PrintWithJSON();

}  // namespace fennick::appconfig
