// The operations that only form a URL and hand over to a generic verb.
#include <utility>

#include "service/api/platform_client.h"
#include "service/api/url.h"
#include "service/util/json/json.h"

namespace fennick::api {
namespace {

using Params = std::map<std::string, std::string>;

// The flag is put in the query as text for both values, so a false is stated as archive=false
// instead of being left out.
Params archiveParam(bool archive) { return {{"archive", archive ? "true" : "false"}}; }

// Copies the service and collection path out of the resource's row. FindQuery and Save use it with
// an empty argument list, because neither has an id to put in the path.
Route collectionOf(Resource resource) {
  const ResourceRoute& row = RouteOf(resource);
  return {row.service, row.collection};
}

// Serves the delete, patch and put operations by id. FindById doesn't use it: a row keeps a
// separate path for reading one item.
Route itemOf(Resource resource) {
  const ResourceRoute& row = RouteOf(resource);
  return {row.service, row.item};
}

}  // namespace

// Fills the route's path with args in the order given and adds params as the query string. Nothing
// is sent and no token is looked up here, so a path that cannot be formed fails without any
// network traffic.
errors::Result<Url> PlatformClient::MakeUrl(
    const Route& route, std::initializer_list<std::string_view> args,
    const std::map<std::string, std::string>& params) const {
  // The result holds the path in two forms, and both go into the Url: plain as path, raw as
  // raw_path. They are separate members, so moving one leaves the other intact.
  auto path = FormPath(route.path, args);
  if (!path) return errors::Fail(path.error());
  // A configured host replaces the default endpoint for every service. Only with an empty Host
  // does the route's service decide where the request goes. Schema needs no such fallback, since
  // the constructor has already turned an empty one into "http".
  return Url{
      .scheme = cfg_.Schema,
      .host = cfg_.Host.empty() ? std::string(DefaultEndpoint(route.service)) : cfg_.Host,
      .path = std::move(path->plain),
      .raw_query = EncodeQuery(params),
      .raw_path = std::move(path->raw),
  };
}

// The common path of the operations below: encode the query, form the URL, then call the verb,
// which looks up the token and runs the exchange. A null query adds no parameter and a null data
// means no body. The verb writes the project id, fixed headers and Authorization into headers, so
// the caller's map is changed afterwards. A reply with a non-success status comes back as an
// error.
errors::Status PlatformClient::Dispatch(Method method, const Route& route,
                                        std::initializer_list<std::string_view> args,
                                        Headers& headers, Params params, const json::Value* query,
                                        const Body* data, json::Value* result) {
  // params is a copy, so adding to it doesn't touch the caller's map. The JSON text goes in beside
  // what is already there: a warn search with archive true and query {"a":1} ends with
  // archive=true and query={"a":1}, before URL encoding.
  if (query != nullptr) {
    auto encoded = json::Marshal(*query);
    if (!encoded) return errors::Fail(encoded.error());
    params["query"] = std::move(*encoded);
  }
  // Formed before the verb is called, so a bad argument is reported without waiting on Redis for a
  // token.
  auto url = MakeUrl(route, args, params);
  if (!url) return errors::Fail(url.error());
  // Post, Put and Patch take the body by reference, so a null data needs an object to refer to.
  // Being static and const, one instance outlives each call and can be shared between threads.
  static const Body kNoBody;
  const Body& body = data != nullptr ? *data : kNoBody;
  // Get and Delete have no body parameter, so data passed along with those methods is not sent.
  switch (method) {
    case Method::kGet:
      return Get(*url, headers, result);
    case Method::kPost:
      return Post(*url, headers, body, result);
    case Method::kPut:
      return Put(*url, headers, body, result);
    case Method::kPatch:
      return Patch(*url, headers, body, result);
    case Method::kDelete:
      return Delete(*url, headers, result);
  }
  // Reached only by a Method value without a case above. Returning an error keeps control from
  // running off the end of a non-void function, which is undefined behaviour.
  return errors::Fail(errors::New("unknown method"));
}

errors::Status PlatformClient::FindQuery(Resource resource, Headers& headers,
                                         const json::Value& query, json::Value* result) {
  return Dispatch(Method::kGet, collectionOf(resource), {}, headers, {}, &query, nullptr, result);
}

// Takes find_item from the row, not item, so the path read here can differ from the one DelById,
// UpdateById and ReplaceById address.
errors::Status PlatformClient::FindById(Resource resource, Headers& headers, std::string_view id,
                                        json::Value* result) {
  const ResourceRoute& row = RouteOf(resource);
  return Dispatch(Method::kGet, {row.service, row.find_item}, {id}, headers, {}, nullptr, nullptr,
                  result);
}

errors::Status PlatformClient::Save(Resource resource, Headers& headers, const Body& data,
                                    json::Value* result) {
  return Dispatch(Method::kPost, collectionOf(resource), {}, headers, {}, nullptr, &data, result);
}

errors::Status PlatformClient::DelById(Resource resource, Headers& headers, std::string_view id,
                                       json::Value* result) {
  return Dispatch(Method::kDelete, itemOf(resource), {id}, headers, {}, nullptr, nullptr, result);
}

// Shares its path and body handling with ReplaceById. Only the verb differs: PATCH changes part of
// a record, PUT replaces it.
errors::Status PlatformClient::UpdateById(Resource resource, Headers& headers, std::string_view id,
                                          const Body& data, json::Value* result) {
  return Dispatch(Method::kPatch, itemOf(resource), {id}, headers, {}, nullptr, &data, result);
}

errors::Status PlatformClient::ReplaceById(Resource resource, Headers& headers, std::string_view id,
                                           const Body& data, json::Value* result) {
  return Dispatch(Method::kPut, itemOf(resource), {id}, headers, {}, nullptr, &data, result);
}

errors::Status PlatformClient::FindDepartmentById(Headers& headers, std::string_view id,
                                                  json::Value* result) {
  return Dispatch(Method::kGet, routes::kDepartmentItem, {id}, headers, {}, nullptr, nullptr,
                  result);
}

errors::Status PlatformClient::FindTagsById(Headers& headers, std::string_view id,
                                            json::Value* result) {
  return Dispatch(Method::kGet, routes::kNodeTags, {id}, headers, {}, nullptr, nullptr, result);
}

// The type name fills the path slot where the other lookups put an id.
errors::Status PlatformClient::FindGatewayByType(Headers& headers, std::string_view type_name,
                                                 json::Value* result) {
  return Dispatch(Method::kGet, routes::kGatewayByType, {type_name}, headers, {}, nullptr, nullptr,
                  result);
}

// The one operation here that sends both the archive flag and a query as URL parameters.
errors::Status PlatformClient::FindWarnQuery(Headers& headers, bool archive,
                                             const json::Value& query, json::Value* result) {
  return Dispatch(Method::kGet, routes::kWarnCollection, {}, headers, archiveParam(archive), &query,
                  nullptr, result);
}

errors::Status PlatformClient::FindWarnById(Headers& headers, std::string_view id, bool archive,
                                            json::Value* result) {
  return Dispatch(Method::kGet, routes::kWarnItem, {id}, headers, archiveParam(archive), nullptr,
                  nullptr, result);
}

errors::Status PlatformClient::SaveWarn(Headers& headers, const Body& data, bool archive,
                                        json::Value* result) {
  return Dispatch(Method::kPost, routes::kWarnCollection, {}, headers, archiveParam(archive),
                  nullptr, &data, result);
}

errors::Status PlatformClient::DelWarnById(Headers& headers, std::string_view id, bool archive,
                                           json::Value* result) {
  return Dispatch(Method::kDelete, routes::kWarnItem, {id}, headers, archiveParam(archive), nullptr,
                  nullptr, result);
}

errors::Status PlatformClient::UpdateWarnById(Headers& headers, std::string_view id, bool archive,
                                              const Body& data, json::Value* result) {
  return Dispatch(Method::kPatch, routes::kWarnItem, {id}, headers, archiveParam(archive), nullptr,
                  &data, result);
}

errors::Status PlatformClient::ReplaceWarnById(Headers& headers, std::string_view id, bool archive,
                                               const Body& data, json::Value* result) {
  return Dispatch(Method::kPut, routes::kWarnItem, {id}, headers, archiveParam(archive), nullptr,
                  &data, result);
}

errors::Status PlatformClient::GetLatest(Headers& headers, const json::Value& query,
                                         json::Value* result) {
  return Dispatch(Method::kGet, routes::kLatest, {}, headers, {}, &query, nullptr, result);
}

// The query travels as the body, not in the URL as in GetLatest, and the two encode it
// differently. A JSON string "abc" keeps its quotes in the URL but is posted as bare abc, and a
// JSON null is sent as no body at all. PostQuery and GetQuery differ in the same way.
errors::Status PlatformClient::PostLatest(Headers& headers, const json::Value& query,
                                          json::Value* result) {
  return Dispatch(Method::kPost, routes::kLatest, {}, headers, {}, nullptr, &query, result);
}

errors::Status PlatformClient::GetQuery(Headers& headers, const json::Value& query,
                                        json::Value* result) {
  return Dispatch(Method::kGet, routes::kDataQuery, {}, headers, {}, &query, nullptr, result);
}

errors::Status PlatformClient::PostQuery(Headers& headers, const json::Value& query,
                                         json::Value* result) {
  return Dispatch(Method::kPost, routes::kDataQuery, {}, headers, {}, nullptr, &query, result);
}

errors::Status PlatformClient::FindExtQuery(Headers& headers, std::string_view table_name,
                                            const json::Value& query, json::Value* result) {
  return Dispatch(Method::kGet, routes::kExtTable, {table_name}, headers, {}, &query, nullptr,
                  result);
}

errors::Status PlatformClient::SaveExt(Headers& headers, std::string_view table_name,
                                       const Body& data, json::Value* result) {
  return Dispatch(Method::kPost, routes::kExtTable, {table_name}, headers, {}, nullptr, &data,
                  result);
}

errors::Status PlatformClient::SaveManyExt(Headers& headers, std::string_view table_name,
                                           const Body& data, json::Value* result) {
  return Dispatch(Method::kPost, routes::kExtSaveMany, {table_name}, headers, {}, nullptr, &data,
                  result);
}

// The table name comes before the id in the argument list, matching the order in which the path is
// filled. Both are string views, so swapping them would still compile.
errors::Status PlatformClient::FindExtById(Headers& headers, std::string_view table_name,
                                           std::string_view id, json::Value* result) {
  return Dispatch(Method::kGet, routes::kExtItem, {table_name, id}, headers, {}, nullptr, nullptr,
                  result);
}

errors::Status PlatformClient::DelExtById(Headers& headers, std::string_view table_name,
                                          std::string_view id, json::Value* result) {
  return Dispatch(Method::kDelete, routes::kExtItem, {table_name, id}, headers, {}, nullptr,
                  nullptr, result);
}

// Sends DELETE to the table path itself with neither id nor query, so nothing narrows what is
// deleted. DelExtById and DelManyExt are the narrower forms.
errors::Status PlatformClient::DelExtAll(Headers& headers, std::string_view table_name,
                                         json::Value* result) {
  return Dispatch(Method::kDelete, routes::kExtTable, {table_name}, headers, {}, nullptr, nullptr,
                  result);
}

errors::Status PlatformClient::UpdateExtById(Headers& headers, std::string_view table_name,
                                             std::string_view id, const Body& data,
                                             json::Value* result) {
  return Dispatch(Method::kPatch, routes::kExtItem, {table_name, id}, headers, {}, nullptr, &data,
                  result);
}

errors::Status PlatformClient::ReplaceExtById(Headers& headers, std::string_view table_name,
                                              std::string_view id, const Body& data,
                                              json::Value* result) {
  return Dispatch(Method::kPut, routes::kExtItem, {table_name, id}, headers, {}, nullptr, &data,
                  result);
}

// Uses both inputs of Dispatch at once: query goes into the URL to select records, data goes into
// the body as the change.
errors::Status PlatformClient::UpdateManyExt(Headers& headers, std::string_view table_name,
                                             const json::Value& query, const Body& data,
                                             json::Value* result) {
  return Dispatch(Method::kPatch, routes::kExtManyByQuery, {table_name}, headers, {}, &query, &data,
                  result);
}

// The query is sent even when it is an empty object, as query={}, and is not checked here before
// the request goes out.
errors::Status PlatformClient::DelManyExt(Headers& headers, std::string_view table_name,
                                          const json::Value& query, json::Value* result) {
  return Dispatch(Method::kDelete, routes::kExtManyByQuery, {table_name}, headers, {}, &query,
                  nullptr, result);
}

errors::Status PlatformClient::ChangeCommand(Headers& headers, std::string_view id,
                                             const Body& data, json::Value* result) {
  return Dispatch(Method::kPost, routes::kDriverCommand, {id}, headers, {}, nullptr, &data, result);
}

}  // namespace fennick::api
