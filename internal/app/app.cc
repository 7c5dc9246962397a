#include "internal/app/app.h"

#include <unistd.h>

#include <utility>

#include "internal/app/config/config.h"

namespace fennick::app {

Option SetConfigFile(std::string path) {
  return [path = std::move(path)](options& o) { o.ConfigFile = path; };
}

Option SetVersion(std::string version) {
  return [version = std::move(version)](options& o) { o.Version = version; };
}

StartSteps DefaultStartSteps() {
  return StartSteps{
      .load_config = [](const std::string& path) { appconfig::MustLoad(path); },
      .print_config = appconfig::PrintWithJSON,
      .init_logger = InitLogger,
      .build_injector = BuildInjector,
      .start_worker = StartWorker,
  };
}

errors::Result<CleanUp> Init(const logger::Context& ctx, std::span<const Option> opts,
                             const StartSteps& steps) {
  options o;
  for (const Option& opt : opts) opt(o);

  steps.load_config(o.ConfigFile);
  steps.print_config();
  // Logged before logging is set up, so it always goes out with the start settings.
  logger::WithContext(ctx).Infof("服务启动，运行模式：%s，版本号：%s，进程号：%d",
                                 appconfig::C.RunMode, o.Version, ::getpid());

  auto logger_clean = steps.init_logger();
  if (!logger_clean) return errors::Fail(logger_clean.error());
  auto built = steps.build_injector();
  if (!built) return errors::Fail(built.error());
  auto& [injector, injector_clean] = *built;
  CleanFunc work_clean = steps.start_worker(injector);

  // The worker goes first: jobs in hand finish while Redis and the workflow
  // client still work, instead of failing only because shutdown began. The
  // closure keeps the injector's objects alive until then.
  CleanFunc services = [injector = std::move(injector), injector_clean = std::move(injector_clean),
                        work_clean = std::move(work_clean)] {
    work_clean();
    injector_clean();
  };
  return CleanUp{std::move(services), std::move(*logger_clean)};
}

}  // namespace fennick::app
