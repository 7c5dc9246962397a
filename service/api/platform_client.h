// The implementation of api::Client: token cache over Redis, the request
// procedure shared by every operation, and the operations themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "service/api/client.h"
#include "service/api/routes.h"
#include "service/api/transport.h"
#include "service/init/redisdb/client.h"

namespace fennick::api {

// Settings that only tests and benchmarks change.
struct ClientOptions {
  bool reuse_connections = true;
  // Current time in Unix seconds; empty: the system clock.
  std::function<std::int64_t()> now{};
  // Redirected endpoints, "host:port:other-host:other-port" (see TransportOptions).
  std::vector<std::string> connect_to{};
  // The transport's limits (see transport.h); tests lower them.
  std::int64_t max_reply_body = kMaxReplyBodyBytes;
  std::chrono::milliseconds connect_time_limit = kConnectTimeLimit;
};

// The field of the "authToken" hash that holds the base credential of
// FindProjectQuery. It is no project id: FindToken refuses it, so that a job's
// "#project" cannot pick that credential for its requests.
inline constexpr char kBaseTokenField[] = "baseToken";

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg,
                                  ClientOptions options);

class PlatformClient final : public Client {
 public:
  PlatformClient(std::shared_ptr<redisdb::Client> cli, Config cfg, ClientOptions options);

  const Config& config() const { return cfg_; }

  errors::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) override;

  errors::Status Get(const Url& url, Headers& headers, json::Value* result) override;
  errors::Status Post(const Url& url, Headers& headers, const Body& data,
                      json::Value* result) override;
  errors::Status Put(const Url& url, Headers& headers, const Body& data,
                     json::Value* result) override;
  errors::Status Patch(const Url& url, Headers& headers, const Body& data,
                       json::Value* result) override;
  errors::Status Delete(const Url& url, Headers& headers, json::Value* result) override;
  errors::Result<Response> GetResp(const Url& url, Headers& headers, json::Value* result) override;
  errors::Result<Response> PostResp(const Url& url, Headers& headers, const Body& data,
                                    json::Value* result) override;
  errors::Result<Response> PutResp(const Url& url, Headers& headers, const Body& data,
                                   json::Value* result) override;
  errors::Result<Response> PatchResp(const Url& url, Headers& headers, const Body& data,
                                     json::Value* result) override;
  errors::Result<Response> DeleteResp(const Url& url, Headers& headers,
                                      json::Value* result) override;

  errors::Status FindQuery(Resource resource, Headers& headers, const json::Value& query,
                           json::Value* result) override;
  errors::Status FindById(Resource resource, Headers& headers, std::string_view id,
                          json::Value* result) override;
  errors::Status Save(Resource resource, Headers& headers, const Body& data,
                      json::Value* result) override;
  errors::Status DelById(Resource resource, Headers& headers, std::string_view id,
                         json::Value* result) override;
  errors::Status UpdateById(Resource resource, Headers& headers, std::string_view id,
                            const Body& data, json::Value* result) override;
  errors::Status ReplaceById(Resource resource, Headers& headers, std::string_view id,
                             const Body& data, json::Value* result) override;
  errors::Status FindDepartmentById(Headers& headers, std::string_view id,
                                    json::Value* result) override;
  CodeResult FindFlowTaskById(Headers& headers, std::string_view id, json::Value* result) override;
  errors::Status FindTagsById(Headers& headers, std::string_view id, json::Value* result) override;
  errors::Status FindGatewayByType(Headers& headers, std::string_view type_name,
                                   json::Value* result) override;

  errors::Status FindWarnQuery(Headers& headers, bool archive, const json::Value& query,
                               json::Value* result) override;
  errors::Status FindWarnById(Headers& headers, std::string_view id, bool archive,
                              json::Value* result) override;
  errors::Status SaveWarn(Headers& headers, const Body& data, bool archive,
                          json::Value* result) override;
  errors::Status DelWarnById(Headers& headers, std::string_view id, bool archive,
                             json::Value* result) override;
  errors::Status UpdateWarnById(Headers& headers, std::string_view id, bool archive,
                                const Body& data, json::Value* result) override;
  errors::Status ReplaceWarnById(Headers& headers, std::string_view id, bool archive,
                                 const Body& data, json::Value* result) override;

  errors::Status GetLatest(Headers& headers, const json::Value& query,
                           json::Value* result) override;
  errors::Status PostLatest(Headers& headers, const json::Value& query,
                            json::Value* result) override;
  errors::Status GetQuery(Headers& headers, const json::Value& query, json::Value* result) override;
  errors::Status PostQuery(Headers& headers, const json::Value& query,
                           json::Value* result) override;

  using Client::DelExtAll;
  errors::Status FindExtQuery(Headers& headers, std::string_view table_name,
                              const json::Value& query, json::Value* result) override;
  errors::Status SaveExt(Headers& headers, std::string_view table_name, const Body& data,
                         json::Value* result) override;
  errors::Status SaveManyExt(Headers& headers, std::string_view table_name, const Body& data,
                             json::Value* result) override;
  errors::Status FindExtById(Headers& headers, std::string_view table_name, std::string_view id,
                             json::Value* result) override;
  errors::Status DelExtById(Headers& headers, std::string_view table_name, std::string_view id,
                            json::Value* result) override;
  errors::Status DelExtAll(Headers& headers, std::string_view table_name,
                           json::Value* result) override;
  errors::Status UpdateExtById(Headers& headers, std::string_view table_name, std::string_view id,
                               const Body& data, json::Value* result) override;
  errors::Status ReplaceExtById(Headers& headers, std::string_view table_name, std::string_view id,
                                const Body& data, json::Value* result) override;
  errors::Status UpdateManyExt(Headers& headers, std::string_view table_name,
                               const json::Value& query, const Body& data,
                               json::Value* result) override;
  errors::Status DelManyExt(Headers& headers, std::string_view table_name, const json::Value& query,
                            json::Value* result) override;

  errors::Status ChangeCommand(Headers& headers, std::string_view id, const Body& data,
                               json::Value* result) override;
  errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driver_id,
                                           std::string_view service_id) override;
  CodeResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                              const json::Value& query, json::Value* result) override;

 private:
  enum class Method { kGet, kPost, kPut, kPatch, kDelete };
  // How the client's fixed headers meet the caller's: the caller's value wins, or
  // the fixed one does.
  enum class FixedHeaders { kKeepCaller, kReplaceCaller };

  // The cache entry a request was authorised with.
  struct Grant {
    std::string field;  // of the "authToken" hash
    std::shared_ptr<const AuthToken> token;
  };

  // FindToken without the check of the project id: any field of the hash.
  errors::Result<std::shared_ptr<const AuthToken>> LookupToken(const std::string& field);
  // Drops the cached token of `grant` (unless a newer one replaced it already),
  // so that the next request reads Redis again.
  void ForgetToken(const Grant& grant);
  // Project header (falling back to "default"), token, fixed headers and
  // "Authorization", written into the caller's map. Fails with the token lookup's
  // error.
  errors::Result<Grant> Authorize(Headers& headers, FixedHeaders fixed);
  // Sends one request and decodes a JSON reply into *result. Fails when the
  // request cannot be made (bad header, body that does not encode), when no
  // response arrives, or when a JSON reply does not decode. A 401 reply drops
  // the token of `grant` from the cache: the platform no longer takes it, and a
  // renewed one may be waiting in Redis.
  errors::Result<Response> Exchange(Method method, const Url& url, const Headers& headers,
                                    const Body* data, json::Value* result,
                                    std::chrono::milliseconds timeout, const Grant& grant);
  // The request procedure of the generic verbs, without judging the status.
  errors::Result<Response> Perform(Method method, const Url& url, Headers& headers,
                                   const Body* data, json::Value* result);
  // The common steps of the operations: encode the query document into the
  // "query" parameter, form the path and URL, hand over to the verb of `method`.
  errors::Status Dispatch(Method method, const Route& route,
                          std::initializer_list<std::string_view> args, Headers& headers,
                          std::map<std::string, std::string> params, const json::Value* query,
                          const Body* data, json::Value* result);
  errors::Result<Url> MakeUrl(const Route& route, std::initializer_list<std::string_view> args,
                              const std::map<std::string, std::string>& params) const;

  struct TokenStore;
  // Shared with the threads that read tokens from Redis, which may outlive a
  // job that stopped waiting for them.
  const std::shared_ptr<TokenStore> store_;
  const std::shared_ptr<redisdb::Client> cli_;
  const Headers fixed_headers_;
  const Config cfg_;
  const std::function<std::int64_t()> now_;
  Transport transport_;
};

}  // namespace fennick::api
