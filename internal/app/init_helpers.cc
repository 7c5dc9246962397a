#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "service/init/logger/logger.h"
#include "service/logger/logger.h"
#include "service/util/fiber/fiber.h"

namespace fennick::app {

errors::Result<CleanFunc> InitLogger() {
  auto clean = initlogger::NewLogger(appconfig::C.Log);
  // What the fiber loops have to tell an operator (a kernel ring they cannot
  // use) goes to the service's log, in its format.
  if (clean) fiber::SetWarningSink([](std::string_view text) { logger::Warnf("%s", text); });
  return clean;
}

}  // namespace fennick::app
