// The platform REST API client. One instance is shared by the whole service and
// is safe for concurrent use; header maps are per call (operations add to them).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::api {

using Headers = std::map<std::string, std::string>;

// Settings (the "api" section of the configuration).
struct Config {
  std::string Schema;
  std::string Host;
  std::int64_t Timeout = 0;  // seconds
};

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
// not null.
class Client {
 public:
  virtual ~Client() = default;

  virtual errors::Result<std::shared_ptr<const AuthToken>> FindToken(const std::string& project) = 0;

  // Generic verbs. The Resp variants return the response without judging its status.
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
  // (FindUserById, SaveFlowTask, ...) call these.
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

  // Named members of the resource family used by the service.
  errors::Status FindSystemVariableQuery(Headers& h, const json::Value& q, json::Value* r) {
    return FindQuery(Resource::kSystemVariable, h, q, r);
  }
  errors::Status FindNodeById(Headers& h, std::string_view id, json::Value* r) {
    return FindById(Resource::kNode, h, id, r);
  }
  errors::Status FindUserById(Headers& h, std::string_view id, json::Value* r) {
    return FindById(Resource::kUser, h, id, r);
  }
  errors::Status FindModelById(Headers& h, std::string_view id, json::Value* r) {
    return FindById(Resource::kModel, h, id, r);
  }
  errors::Status SaveFlowTask(Headers& h, const Body& data, json::Value* r) {
    return Save(Resource::kFlowTask, h, data, r);
  }
};

}  // namespace fennick::api
