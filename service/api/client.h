// The platform REST API client. One instance is shared by the whole service and
// is safe for concurrent use; header maps are per call (operations add to them).
#pragma once

#include <boost/describe/class.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/json.h"
#include "service/util/json/value.h"

namespace fennick::redisdb {
class Client;
}  // namespace fennick::redisdb

namespace fennick::api {

using Headers = std::map<std::string, std::string>;

// The request header that names the project a call works for; its token
// authorizes the call. Only this exact lower-case key counts.
inline constexpr char kProjectHeader[] = "x-request-project";

// Settings (the "api" section of the configuration).
struct Config {
  std::string Schema;
  std::string Host;
  std::int64_t Timeout = 0;  // seconds
};
// Its fields, for the configuration's loading and printing (config::VisitFields).
BOOST_DESCRIBE_STRUCT(Config, (), (Schema, Host, Timeout))

// One project's access token as stored in the Redis hash "authToken".
struct AuthToken {
  std::string TokenType;
  std::int64_t ExpiresAt = 0;
  std::string AccessToken;
};

struct Url {
  std::string scheme;
  std::string host;
  std::string path;       // plain text, usually without a leading "/"
  std::string raw_query;  // already encoded; may be empty
  // Already percent-encoded path, sent instead of `path` when not empty. The
  // operations use it so that a "/" inside an id stays inside its one segment.
  std::string raw_path;
};

struct Response {
  long status_code = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
};

// A status code with the error of the exchange, for the operations that report both.
struct CodeResult {
  int status_code = 0;
  std::optional<errors::Error> error;
};

// Body of a request: null sends no body; a text is sent unchanged; anything else
// is encoded as JSON.
using Body = json::Value;

// The platform's resources that share the six-operation pattern.
enum class Resource {
  kEvent,
  kHandler,
  kModel,
  kNode,
  kSetting,
  kTable,
  kUser,
  kGateway,
  kLog,
  kFlow,
  kSystemVariable,
  kFlowTask,
};

// Result targets: a successful JSON reply is decoded into *result when result is
// not null. A target holding a discarded value (json::Value::value_t::discarded)
// asks for the check alone: the reply must decode as for any target, but no value
// is built and the target is left as it is.
class Client {
 public:
  virtual ~Client() = default;

  // The token of `project` from the Redis hash "authToken", cached while at least
  // 5 seconds of its life remain and until the platform answers a request made
  // with it with 401. A missing field is the Redis nil error itself; other
  // failures are "token查询错误: %s" and "token解析错误: %s". The field of the base
  // credential, "baseToken", is no project: it fails with "项目ID不可用: %s".
  virtual errors::Result<std::shared_ptr<const AuthToken>> FindToken(
      const std::string& project) = 0;

  // Generic verbs. Each takes the project from headers["x-request-project"]
  // (writing "default" there when the key is missing), looks up its token (its
  // error is returned and nothing is sent), adds "Content-Type:
  // application/json" and "Request-Type: service" where the caller has no such
  // entry, and sets "Authorization" to "<TokenType> <AccessToken>". A header
  // holding CR, LF or NUL is refused before anything is sent. One exchange is
  // limited to Timeout seconds. Status 200 to 204 succeeds; any other fails with
  // the trimmed reply body as the message. A 2xx reply other than 204 with a JSON
  // content type is decoded into *result (a decoding failure is the error).
  // The Resp variants return the response without judging its status.
  virtual errors::Status Get(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Status Post(const Url& url, Headers& headers, const Body& data,
                              json::Value* result) = 0;
  virtual errors::Status Put(const Url& url, Headers& headers, const Body& data,
                             json::Value* result) = 0;
  virtual errors::Status Patch(const Url& url, Headers& headers, const Body& data,
                               json::Value* result) = 0;
  virtual errors::Status Delete(const Url& url, Headers& headers, json::Value* result) = 0;
  virtual errors::Result<Response> GetResp(const Url& url, Headers& headers,
                                           json::Value* result) = 0;
  virtual errors::Result<Response> PostResp(const Url& url, Headers& headers, const Body& data,
                                            json::Value* result) = 0;
  virtual errors::Result<Response> PutResp(const Url& url, Headers& headers, const Body& data,
                                           json::Value* result) = 0;
  virtual errors::Result<Response> PatchResp(const Url& url, Headers& headers, const Body& data,
                                             json::Value* result) = 0;
  virtual errors::Result<Response> DeleteResp(const Url& url, Headers& headers,
                                              json::Value* result) = 0;

  // The resource family, defined by data. The named operations below
  // (FindUserById, SaveFlowTask, ...) call these. Every operation that takes a
  // query document encodes it (an encoding failure is returned before anything
  // else) as the parameter "query"; every id, type or table name becomes exactly
  // one path segment ("/" is sent as %2F, "." and ".." are refused). With an
  // empty Host each operation goes to its service's default endpoint
  // ("core:9000", "flow:9000", ...).
  virtual errors::Status FindQuery(Resource resource, Headers& headers, const json::Value& query,
                                   json::Value* result) = 0;
  virtual errors::Status FindById(Resource resource, Headers& headers, std::string_view id,
                                  json::Value* result) = 0;
  virtual errors::Status Save(Resource resource, Headers& headers, const Body& data,
                              json::Value* result) = 0;
  virtual errors::Status DelById(Resource resource, Headers& headers, std::string_view id,
                                 json::Value* result) = 0;
  virtual errors::Status UpdateById(Resource resource, Headers& headers, std::string_view id,
                                    const Body& data, json::Value* result) = 0;
  virtual errors::Status ReplaceById(Resource resource, Headers& headers, std::string_view id,
                                     const Body& data, json::Value* result) = 0;

  virtual errors::Status FindDepartmentById(Headers& headers, std::string_view id,
                                            json::Value* result) = 0;
  // Status code and error: 400 for a failed token lookup or exchange, else the reply's.
  virtual CodeResult FindFlowTaskById(Headers& headers, std::string_view id,
                                      json::Value* result) = 0;

  virtual errors::Status FindTagsById(Headers& headers, std::string_view id,
                                      json::Value* result) = 0;
  virtual errors::Status FindGatewayByType(Headers& headers, std::string_view type_name,
                                           json::Value* result) = 0;

  // Warnings: the six resource operations with the "archive" query parameter.
  virtual errors::Status FindWarnQuery(Headers& headers, bool archive, const json::Value& query,
                                       json::Value* result) = 0;
  virtual errors::Status FindWarnById(Headers& headers, std::string_view id, bool archive,
                                      json::Value* result) = 0;
  virtual errors::Status SaveWarn(Headers& headers, const Body& data, bool archive,
                                  json::Value* result) = 0;
  virtual errors::Status DelWarnById(Headers& headers, std::string_view id, bool archive,
                                     json::Value* result) = 0;
  virtual errors::Status UpdateWarnById(Headers& headers, std::string_view id, bool archive,
                                        const Body& data, json::Value* result) = 0;
  virtual errors::Status ReplaceWarnById(Headers& headers, std::string_view id, bool archive,
                                         const Body& data, json::Value* result) = 0;

  // Data: latest values and data queries. The Post forms send the query document
  // as the request body instead of the "query" parameter.
  virtual errors::Status GetLatest(Headers& headers, const json::Value& query,
                                   json::Value* result) = 0;
  virtual errors::Status PostLatest(Headers& headers, const json::Value& query,
                                    json::Value* result) = 0;
  virtual errors::Status GetQuery(Headers& headers, const json::Value& query,
                                  json::Value* result) = 0;
  virtual errors::Status PostQuery(Headers& headers, const json::Value& query,
                                   json::Value* result) = 0;

  // Records of a table named at call time.
  virtual errors::Status FindExtQuery(Headers& headers, std::string_view table_name,
                                      const json::Value& query, json::Value* result) = 0;
  virtual errors::Status SaveExt(Headers& headers, std::string_view table_name, const Body& data,
                                 json::Value* result) = 0;
  virtual errors::Status SaveManyExt(Headers& headers, std::string_view table_name,
                                     const Body& data, json::Value* result) = 0;
  virtual errors::Status FindExtById(Headers& headers, std::string_view table_name,
                                     std::string_view id, json::Value* result) = 0;
  virtual errors::Status DelExtById(Headers& headers, std::string_view table_name,
                                    std::string_view id, json::Value* result) = 0;
  virtual errors::Status DelExtAll(Headers& headers, std::string_view table_name,
                                   json::Value* result) = 0;
  virtual errors::Status UpdateExtById(Headers& headers, std::string_view table_name,
                                       std::string_view id, const Body& data,
                                       json::Value* result) = 0;
  virtual errors::Status ReplaceExtById(Headers& headers, std::string_view table_name,
                                        std::string_view id, const Body& data,
                                        json::Value* result) = 0;
  // `query` selects the records to change; `data` is the change.
  virtual errors::Status UpdateManyExt(Headers& headers, std::string_view table_name,
                                       const json::Value& query, const Body& data,
                                       json::Value* result) = 0;
  virtual errors::Status DelManyExt(Headers& headers, std::string_view table_name,
                                    const json::Value& query, json::Value* result) = 0;

  // Sends a command to a driver.
  virtual errors::Status ChangeCommand(Headers& headers, std::string_view id, const Body& data,
                                       json::Value* result) = 0;
  // A driver's configuration as the raw reply body. Only status 200 succeeds; any
  // other fails with "请求状态:%d,响应:%s". The client's fixed headers replace the
  // caller's values of the same name.
  virtual errors::Result<std::string> DriverConfig(Headers& headers, std::string_view driver_id,
                                                   std::string_view service_id) = 0;
  // Queries the platform's projects with the "baseToken" token and a time limit of
  // `timeout` (zero: none). No base token stored: 200 and nothing is sent. Failures
  // are coded in the status: 400 encoding or token, 500 transport, else the reply's.
  virtual CodeResult FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                      const json::Value& query, json::Value* result) = 0;

  // A table name given as a number is written into the path as its decimal text.
  template <typename T>
  requires(std::integral<T> || std::floating_point<T>) && (!std::same_as<T, bool>)errors::Status
      DelExtAll(Headers& headers, T table_name, json::Value* result) {
    if constexpr (std::integral<T>) {
      return DelExtAll(headers, std::string_view(std::to_string(table_name)), result);
    } else {
      auto text = json::FormatNumber(static_cast<double>(table_name));
      if (!text) return errors::Fail(text.error());
      return DelExtAll(headers, std::string_view(*text), result);
    }
  }

  // The named members of the resource family, as thin calls of the generic ones:
  // for each resource X of the enum, FindXQuery, FindXById, SaveX, DelXById,
  // UpdateXById and ReplaceXById (FindUserQuery, SaveFlowTask, FindNodeById, ...).
#define FENNICK_API_RESOURCE_MEMBERS(X, resource)                                    \
  errors::Status Find##X##Query(Headers& h, const json::Value& q, json::Value* r) {  \
    return FindQuery(resource, h, q, r);                                             \
  }                                                                                  \
  errors::Status Save##X(Headers& h, const Body& data, json::Value* r) {             \
    return Save(resource, h, data, r);                                               \
  }                                                                                  \
  errors::Status Del##X##ById(Headers& h, std::string_view id, json::Value* r) {     \
    return DelById(resource, h, id, r);                                              \
  }                                                                                  \
  errors::Status Update##X##ById(Headers& h, std::string_view id, const Body& data,  \
                                 json::Value* r) {                                   \
    return UpdateById(resource, h, id, data, r);                                     \
  }                                                                                  \
  errors::Status Replace##X##ById(Headers& h, std::string_view id, const Body& data, \
                                  json::Value* r) {                                  \
    return ReplaceById(resource, h, id, data, r);                                    \
  }
#define FENNICK_API_RESOURCE_FIND_BY_ID(X, resource)                              \
  errors::Status Find##X##ById(Headers& h, std::string_view id, json::Value* r) { \
    return FindById(resource, h, id, r);                                          \
  }

  FENNICK_API_RESOURCE_MEMBERS(Event, Resource::kEvent)
  FENNICK_API_RESOURCE_MEMBERS(Handler, Resource::kHandler)
  FENNICK_API_RESOURCE_MEMBERS(Model, Resource::kModel)
  FENNICK_API_RESOURCE_MEMBERS(Node, Resource::kNode)
  FENNICK_API_RESOURCE_MEMBERS(Setting, Resource::kSetting)
  FENNICK_API_RESOURCE_MEMBERS(Table, Resource::kTable)
  FENNICK_API_RESOURCE_MEMBERS(User, Resource::kUser)
  FENNICK_API_RESOURCE_MEMBERS(Gateway, Resource::kGateway)
  FENNICK_API_RESOURCE_MEMBERS(Log, Resource::kLog)
  FENNICK_API_RESOURCE_MEMBERS(Flow, Resource::kFlow)
  FENNICK_API_RESOURCE_MEMBERS(SystemVariable, Resource::kSystemVariable)
  FENNICK_API_RESOURCE_MEMBERS(FlowTask, Resource::kFlowTask)
  FENNICK_API_RESOURCE_FIND_BY_ID(Event, Resource::kEvent)
  FENNICK_API_RESOURCE_FIND_BY_ID(Handler, Resource::kHandler)
  FENNICK_API_RESOURCE_FIND_BY_ID(Model, Resource::kModel)
  // The node lookup by id goes to "core/node/_id/<id>"; the other node items are
  // at "core/node/<id>".
  FENNICK_API_RESOURCE_FIND_BY_ID(Node, Resource::kNode)
  FENNICK_API_RESOURCE_FIND_BY_ID(Setting, Resource::kSetting)
  FENNICK_API_RESOURCE_FIND_BY_ID(Table, Resource::kTable)
  FENNICK_API_RESOURCE_FIND_BY_ID(User, Resource::kUser)
  FENNICK_API_RESOURCE_FIND_BY_ID(Gateway, Resource::kGateway)
  FENNICK_API_RESOURCE_FIND_BY_ID(Log, Resource::kLog)
  FENNICK_API_RESOURCE_FIND_BY_ID(Flow, Resource::kFlow)
  FENNICK_API_RESOURCE_FIND_BY_ID(SystemVariable, Resource::kSystemVariable)
  // FindFlowTaskById is the virtual above: it reports the status code too.
#undef FENNICK_API_RESOURCE_MEMBERS
#undef FENNICK_API_RESOURCE_FIND_BY_ID
};

// The time limit of a request when the configuration's Timeout is 0.
inline constexpr std::int64_t kDefaultTimeoutSeconds = 60;

// The time limit of one request under `cfg`: Timeout seconds, the default when
// it is 0; zero (no limit) when it is negative.
std::chrono::milliseconds RequestTimeLimit(const Config& cfg);

// The client of the platform API: Schema "http" when empty, Timeout 60 when 0.
// Tokens are read from the Redis hash "authToken" through `cli` (HGet only) and
// cached per project. Makes no network call; cannot fail.
std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg);

}  // namespace fennick::api
