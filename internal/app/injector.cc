#include "internal/app/injector.h"

#include <utility>

#include "internal/app/bll/user_fillin.h"
#include "internal/app/config/config.h"
#include "service/api/platform_client.h"
#include "service/flow/api_platform.h"
#include "service/init/redisdb/commands.h"
#include "service/init/redisdb/redisdb.h"
#include "service/init/zeebe/worker_settings.h"
#include "service/init/zeebe/zeebe.h"
#include "service/metrics/server.h"

namespace fennick::app {

ZeebeClient InitZeebeClient() { return zeebe::NewZeebe(appconfig::C.Zeebe); }

RedisDB InitRedisDB() { return redisdb::NewRedisDB(appconfig::C.Redis); }

std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> cli) {
  return api::NewClient(std::move(cli), appconfig::C.API, api::ClientOptions{});
}

std::function<errors::Status()> RedisPing(std::shared_ptr<redisdb::Client> redis) {
  // The service's Redis client is always one of the command facades.
  auto commands = std::dynamic_pointer_cast<redisdb::Commands>(std::move(redis));
  if (!commands) return {};
  return [commands]() -> errors::Status {
    auto pong = commands->Ping();
    if (!pong) return errors::Fail(pong.error());
    return errors::Ok();
  };
}

errors::Result<BuiltInjector> BuildInjector() {
  // A worker for the empty job type would run but never get a job.
  if (appconfig::C.FlowTypeName.empty()) {
    return errors::Fail(errors::New("flowTypeName is empty: it names the job type to work on"));
  }
  // Also checks the worker settings of the "zeebe" section.
  auto zbc = InitZeebeClient();
  if (zbc.error) return errors::Fail(*zbc.error);

  // On failure the clean-up made beside the error is dropped unrun: nothing
  // usable was made.
  auto redis = InitRedisDB();
  if (redis.error) {
    zbc.cleanup();
    return errors::Fail(*redis.error);
  }

  // Off (a clean-up that does nothing) unless metrics.address is set.
  auto metrics_cleanup = metrics::Serve(appconfig::C.Metrics, RedisPing(redis.client));
  if (!metrics_cleanup) {
    redis.cleanup();
    zbc.cleanup();
    return errors::Fail(metrics_cleanup.error());
  }

  auto api_client = InitAPIClient(redis.client);

  auto user_fillin = std::make_shared<bll::UserFillin>();
  user_fillin->ZbcClient = zbc.client;
  user_fillin->RedisClient = redis.client;
  user_fillin->Platform = std::make_shared<flow::ApiPlatform>(std::move(api_client));
  user_fillin->SaveRetryBackOff = api::RequestTimeLimit(appconfig::C.API);
  user_fillin->DependencyRetryBackOff = zeebe::DependencyRetryBackOff(appconfig::C.Zeebe);

  CleanFunc cleanup = [metrics_cleanup = std::move(*metrics_cleanup),
                       redis_cleanup = std::move(redis.cleanup),
                       zbc_cleanup = std::move(zbc.cleanup)] {
    metrics_cleanup();
    redis_cleanup();
    zbc_cleanup();
  };
  return BuiltInjector{Injector{std::move(user_fillin)}, std::move(cleanup)};
}

CleanFunc StartWorker(Injector& injector) {
  if (!injector.UserFillinBll) return [] {};
  return injector.UserFillinBll->Start(appconfig::C.FlowTypeName);
}

}  // namespace fennick::app
