// Field visitors for the records of the configuration that the shared
// configuration package does not cover: VisitFields(record, visit) calls
// visit("FieldName", record.FieldName) for every field in declaration order, like
// config::VisitFields does for Log, Zeebe and Redis. Loading and printing walk the
// fields through these instead of naming every field again.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "internal/app/config/config.h"

namespace fennick::appconfig {

using config::VisitFields;

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, api::Config>
void VisitFields(R& r, V&& visit) {
  visit("Schema", r.Schema);
  visit("Host", r.Host);
  visit("Timeout", r.Timeout);
}

template <typename R, typename V>
requires std::same_as<std::remove_const_t<R>, Config>
void VisitFields(R& r, V&& visit) {
  visit("RunMode", r.RunMode);
  visit("PrintConfig", r.PrintConfig);
  visit("FlowTypeName", r.FlowTypeName);
  visit("Log", r.Log);
  visit("Zeebe", r.Zeebe);
  visit("Redis", r.Redis);
  visit("API", r.API);
  visit("Metrics", r.Metrics);
}

// A record whose fields VisitFields walks (as opposed to a text, number, truth
// value or list).
template <typename R>
concept Record = requires(R& r) {
  VisitFields(r, [](std::string_view, auto&) {});
};

}  // namespace fennick::appconfig
