// The built business objects and the construction helpers that make them from
// the loaded configuration.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "service/errors/errors.h"
#include "service/errors/opened.h"

namespace fennick::bll {
class UserFillin;
}  // namespace fennick::bll
namespace fennick::zeebe {
class Client;
}  // namespace fennick::zeebe
namespace fennick::redisdb {
class Client;
}  // namespace fennick::redisdb
namespace fennick::api {
class Client;
}  // namespace fennick::api

namespace fennick::app {

// Releases what a constructor made.
using CleanFunc = std::function<void()>;

struct Injector {
  std::shared_ptr<bll::UserFillin> UserFillinBll;
};

// The injector and the clean-up that closes its clients (the metrics listener
// first, then Redis, then the workflow client).
using BuiltInjector = std::pair<Injector, CleanFunc>;

// Builds the workflow client, the Redis client, the metrics listener when
// metrics.address is set, the API client on top of Redis and the user fill-in
// worker holding the clients. Fails before making anything when flowTypeName is
// empty, and with the workflow client's error when a "zeebe" setting is out of
// range or no gateway address is set. If the Redis client or the listener
// cannot be made, what was made is closed before the error is returned.
errors::Result<BuiltInjector> BuildInjector();

// Opens the job worker of the injector's user fill-in worker for the configured
// job type; returns its clean-up (close, then wait until it has stopped).
CleanFunc StartWorker(Injector& injector);

// A client with the clean-up that closes it, or the error that stopped its making.
using ZeebeClient = errors::Opened<zeebe::Client>;
using RedisDB = errors::Opened<redisdb::Client>;

// NewZeebe with the "zeebe" section of the loaded configuration.
ZeebeClient InitZeebeClient();
// NewRedisDB with the "redis" section; PINGs the server.
RedisDB InitRedisDB();
// The platform API client over `cli` with the "api" section; cannot fail.
std::shared_ptr<api::Client> InitAPIClient(std::shared_ptr<redisdb::Client> cli);
// The readiness check's PING through `redis` (each call one PING; its error
// when it fails). Empty for a client that is not one of the service's own
// (Redis is then not checked).
std::function<errors::Status()> RedisPing(std::shared_ptr<redisdb::Client> redis);

// NewLogger with the "log" section of the loaded configuration.
errors::Result<CleanFunc> InitLogger();

}  // namespace fennick::app
