#include "internal/app/injector.h"

namespace fennick::app {

// The clients (InitZeebeClient, InitRedisDB, InitAPIClient) and the user fill-in
// worker are wired in here when they land; until then the injector is empty and
// its clean-up does nothing.
errors::Result<BuiltInjector> BuildInjector() {
  return BuiltInjector{Injector{}, [] {}};
}

// Until the worker is wired in there is no job worker to open.
CleanFunc StartWorker(Injector& injector) {
  return [] {};
}

}  // namespace fennick::app
