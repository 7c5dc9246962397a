/*
 * Holds the fixed table that maps a Resource to its service and path templates, and the default
 * host and port of each service. RouteOf finds a row by using the enum value as an index, so the
 * order of the rows matters; a compile-time check guards it. All data is constant, so lookups need
 * no setup or locking.
 */
#include "service/api/routes.h"

#include <array>
#include <cstddef>

namespace fennick::api {
namespace {

// A new Resource needs its row at the index equal to its enum value, with the array size raised to
// match. A size raised without a row adds a zeroed one, whose resource 0 fails the order check at
// index 12.
constexpr std::array<ResourceRoute, 12> kResourceRoutes{{
    {Resource::kEvent, "Event", Service::kEvent, "event/event", "event/event/%s", "event/event/%s"},
    {Resource::kHandler, "Handler", Service::kEvent, "event/eventHandler", "event/eventHandler/%s",
     "event/eventHandler/%s"},
    {Resource::kModel, "Model", Service::kCore, "core/model", "core/model/%s", "core/model/%s"},
    {Resource::kNode, "Node", Service::kCore, "core/node", "core/node/%s", "core/node/_id/%s"},
    {Resource::kSetting, "Setting", Service::kCore, "core/setting", "core/setting/%s",
     "core/setting/%s"},
    {Resource::kTable, "Table", Service::kCore, "core/table", "core/table/%s", "core/table/%s"},
    {Resource::kUser, "User", Service::kCore, "core/user", "core/user/%s", "core/user/%s"},
    {Resource::kGateway, "Gateway", Service::kGateway, "gateway/gateway", "gateway/gateway/%s",
     "gateway/gateway/%s"},
    {Resource::kLog, "Log", Service::kCore, "core/log", "core/log/%s", "core/log/%s"},
    {Resource::kFlow, "Flow", Service::kFlow, "flow/flow", "flow/flow/%s", "flow/flow/%s"},
    {Resource::kSystemVariable, "SystemVariable", Service::kCore, "core/systemVariable",
     "core/systemVariable/%s", "core/systemVariable/%s"},
    {Resource::kFlowTask, "FlowTask", Service::kFlow, "flow/flowTask", "flow/flowTask/%s",
     "flow/flowTask/%s"},
}};

constexpr bool rowsFollowEnumOrder() {
  for (std::size_t i = 0; i < kResourceRoutes.size(); ++i) {
    if (static_cast<std::size_t>(kResourceRoutes[i].resource) != i) return false;
  }
  return true;
}
static_assert(rowsFollowEnumOrder(), "the resource table is indexed by Resource");

}  // namespace

std::string_view DefaultEndpoint(Service service) {
  switch (service) {
    case Service::kCore:
      return "core:9000";
    case Service::kEvent:
      return "event:9000";
    case Service::kWarning:
      return "warning:9000";
    case Service::kGateway:
      return "gateway:9000";
    case Service::kDriver:
      return "driver:9000";
    case Service::kFlow:
      return "flow:9000";
    case Service::kSpm:
      return "spm:9000";
  }
  // Reached only by a value that matches no enumerator; the switch has no default label, so
  // compilers can warn about an unhandled one.
  return "core:9000";
}

std::span<const ResourceRoute> ResourceRoutes() { return kResourceRoutes; }

// Returns a reference into the static table, valid for the life of the program.
const ResourceRoute& RouteOf(Resource resource) {
  return kResourceRoutes[static_cast<std::size_t>(resource)];
}

}  // namespace fennick::api
