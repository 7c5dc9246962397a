// Where each operation of the platform API goes: the back-end service that owns
// the path (its default endpoint is used when no host is configured) and the path
// template, whose "%s" are filled with call arguments, one path segment each.
#pragma once

#include <span>
#include <string_view>

#include "service/api/client.h"

namespace fennick::api {

enum class Service { kCore, kEvent, kWarning, kGateway, kDriver, kFlow, kSpm };

// "core:9000", "event:9000", ...: the service's name as host, port 9000.
std::string_view DefaultEndpoint(Service service);

struct Route {
  Service service;
  std::string_view path;
};

// One row of the resource table. `find_item` is the item path of FindById, which
// differs from `item` only for nodes.
struct ResourceRoute {
  Resource resource;
  std::string_view name;
  Service service;
  std::string_view collection;
  std::string_view item;
  std::string_view find_item;
};

// The resource table, one row per Resource in enum order.
std::span<const ResourceRoute> ResourceRoutes();
const ResourceRoute& RouteOf(Resource resource);

namespace routes {
inline constexpr Route kDepartmentItem{Service::kCore, "core/department/%s"};
inline constexpr Route kNodeTags{Service::kCore, "core/node/tag/%s"};
inline constexpr Route kGatewayByType{Service::kGateway, "gateway/gateway/type/%s"};
inline constexpr Route kWarnCollection{Service::kWarning, "warning/warning"};
inline constexpr Route kWarnItem{Service::kWarning, "warning/warning/%s"};
inline constexpr Route kFlowTaskItem{Service::kFlow, "flow/flowTask/%s"};
inline constexpr Route kLatest{Service::kCore, "core/data/latest"};
inline constexpr Route kDataQuery{Service::kCore, "core/data/query"};
inline constexpr Route kExtTable{Service::kCore, "core/ext/%s"};
inline constexpr Route kExtItem{Service::kCore, "core/ext/%s/%s"};
// Two shapes of "many": saving puts the table first, the query-selected update and
// delete put "many" first.
inline constexpr Route kExtSaveMany{Service::kCore, "core/ext/%s/many"};
inline constexpr Route kExtManyByQuery{Service::kCore, "core/ext/many/%s"};
inline constexpr Route kDriverCommand{Service::kDriver, "driver/driver/%s/command"};
inline constexpr Route kDriverConfig{Service::kDriver, "driver/driver/%s/%s/config"};
inline constexpr Route kProject{Service::kSpm, "spm/project"};
}  // namespace routes

}  // namespace fennick::api
