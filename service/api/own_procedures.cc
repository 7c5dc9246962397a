// The operations with a request procedure of their own: they report a status
// code or the raw body instead of handing over to a generic verb.
#include <utility>

#include "service/api/platform_client.h"
#include "service/api/reply.h"
#include "service/api/url.h"
#include "service/util/json/json.h"
#include "service/util/json/type_name.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/text/text.h"

namespace fennick::api {

CodeResult PlatformClient::FindFlowTaskById(Headers& headers, std::string_view id,
                                            json::Value* result) {
  // A failure before any reply is reported as 400: the caller tells "no such
  // task" (404) from a failed lookup by the status.
  constexpr int kNoReply = 400;
  auto url = MakeUrl(routes::kFlowTaskItem, {id}, {});
  if (!url) return {kNoReply, url.error()};
  auto grant = Authorize(headers, FixedHeaders::kKeepCaller);
  if (!grant) return {kNoReply, grant.error()};
  auto response =
      Exchange(Method::kGet, *url, headers, nullptr, nullptr, RequestTimeLimit(cfg_), *grant);
  if (!response) return {kNoReply, response.error()};
  const int status = static_cast<int>(response->status_code);
  if (!IsSuccessStatus(status)) return {status, ReplyError(*response)};
  if (status != 200) {
    auto decoded = DecodeReply(*response, result);
    if (!decoded) return {kNoReply, decoded.error()};
    return {status, std::nullopt};
  }
  // A 200 decides whether the job's task exists, so a reply that cannot be read
  // must never pass for "no task" (a second task would be saved): its body is
  // read as JSON whatever the content type says, and anything but an empty body,
  // null or an object fails the lookup like a reply that does not decode.
  if (text::Trim(response->body).empty()) return {status, std::nullopt};
  auto record = json::Unmarshal(response->body);
  if (!record) return {kNoReply, record.error()};
  if (!record->is_object() && !record->is_null()) {
    return {kNoReply, errors::Errorf("json: cannot unmarshal %s into a flow task record",
                                     json::TypeName(*record, json::TypeWords::kJson))};
  }
  if (result != nullptr) *result = std::move(*record);
  return {status, std::nullopt};
}

errors::Result<std::string> PlatformClient::DriverConfig(Headers& headers,
                                                         std::string_view driver_id,
                                                         std::string_view service_id) {
  auto url = MakeUrl(routes::kDriverConfig, {driver_id, service_id}, {});
  if (!url) return errors::Fail(url.error());
  auto grant = Authorize(headers, FixedHeaders::kReplaceCaller);
  if (!grant) return errors::Fail(grant.error());
  auto response =
      Exchange(Method::kGet, *url, headers, nullptr, nullptr, RequestTimeLimit(cfg_), *grant);
  if (!response) return errors::Fail(response.error());
  if (response->status_code != 200) {
    return errors::Fail(
        errors::Errorf("请求状态:%d,响应:%s", response->status_code, text::Trim(response->body)));
  }
  return std::move(response->body);
}

CodeResult PlatformClient::FindProjectQuery(Headers& headers, std::chrono::milliseconds timeout,
                                            const json::Value& query, json::Value* result) {
  auto encoded = json::Marshal(query);
  if (!encoded) return {400, encoded.error()};
  auto url = MakeUrl(routes::kProject, {}, {{"query", std::move(*encoded)}});
  if (!url) return {400, url.error()};
  auto token = LookupToken(kBaseTokenField);
  if (!token) {
    // Without a base token there is nothing to ask, and that is no failure.
    if (token.error().IsRedisNil()) return {200, std::nullopt};
    return {400, token.error()};
  }
  headers["Authorization"] = (*token)->TokenType + " " + (*token)->AccessToken;
  auto response = Exchange(Method::kGet, *url, headers, nullptr, result, timeout,
                           Grant{.field = kBaseTokenField, .token = *token});
  if (!response) return {500, response.error()};
  const int status = static_cast<int>(response->status_code);
  if (status == 200) return {200, std::nullopt};
  return {status, ReplyError(*response)};
}

}  // namespace fennick::api
