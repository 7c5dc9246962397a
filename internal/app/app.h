// The service's lifecycle: start-up (Init), the signal loop and shutdown (Run).
#pragma once

#include <functional>
#include <span>
#include <string>

#include "internal/app/injector.h"
#include "service/errors/errors.h"
#include "service/logger/logger.h"

namespace fennick::app {

struct options {
  std::string ConfigFile;  // path of the configuration file
  std::string Version;     // service version, shown in the start-up line
  std::string Dir;         // set by no option, read by nothing
};

using Option = std::function<void(options&)>;

Option SetConfigFile(std::string path);
Option SetVersion(std::string version);

// What Init runs, in order. Init uses DefaultStartSteps(); tests replace steps
// that stand for other units.
struct StartSteps {
  std::function<void(const std::string& config_file)> load_config;  // ends the process on failure
  std::function<void()> print_config;
  std::function<errors::Result<CleanFunc>()> init_logger;
  std::function<errors::Result<BuiltInjector>()> build_injector;
  std::function<CleanFunc(Injector&)> start_worker;
};

// appconfig::MustLoad, appconfig::PrintWithJSON, InitLogger, BuildInjector and
// StartWorker.
StartSteps DefaultStartSteps();

// What shutdown runs. `services` first closes the job worker and waits until the
// jobs in hand are finished, so they end with working clients, then closes the
// Redis client and the workflow client. `logger` closes the log file; Run logs
// the exit line between the two so that it still reaches a log file.
struct CleanUp {
  CleanFunc services;
  CleanFunc logger;
  void operator()() const {
    services();
    logger();
  }
};

// Start-up: applies `opts`, loads and prints the configuration, logs the start-up
// line (with the logger's start settings), sets up logging, builds the injector
// and starts its worker. Returns the clean-up. On failure returns the error and
// no clean-up; the logger's clean-up is not run when building the injector fails.
errors::Result<CleanUp> Init(const logger::Context& ctx, std::span<const Option> opts,
                             const StartSteps& steps = DefaultStartSteps());

// Blocks hang-up, interrupt, terminate and quit in the calling thread. Called on
// the main thread before any other thread exists, so every thread started later
// inherits the block and the signals reach only Run's wait: one that arrives
// during start-up is handled once start-up is complete, and one that arrives
// during shutdown is never acted on.
void BlockSignals();

// The signal's name in the "接收到信号[%s]" line: hangup, interrupt, terminated, quit.
std::string_view SignalName(int signal);

// Runs the service: blocks the signals, runs Init, then waits for signals on the
// calling thread. Hang-up is logged and ignored; interrupt, terminate and quit run
// the services' clean-up, log "服务退出", close the log, pause one second and end
// the process with status 0.
// Returns only when start-up fails, with that error.
errors::Status Run(const logger::Context& ctx, std::span<const Option> opts,
                   const StartSteps& steps = DefaultStartSteps());

}  // namespace fennick::app
