#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "service/init/logger/logger.h"

namespace fennick::app {

errors::Result<CleanFunc> InitLogger() { return initlogger::NewLogger(appconfig::C.Log); }

}  // namespace fennick::app
