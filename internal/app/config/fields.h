// The records of this service's configuration (Config and api::Config) declare
// their fields with BOOST_DESCRIBE_STRUCT beside their definitions, so that
// config::VisitFields walks them as it walks the shared records (Log, Zeebe,
// Redis): visit("FieldName", record.FieldName) for every field in order. Loading
// and printing walk the fields through it instead of naming every field again.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>

#include "internal/app/config/config.h"

namespace fennick::appconfig {

using config::VisitFields;

// A record whose fields VisitFields walks (as opposed to a text, number, truth
// value or list).
template <typename R>
concept Record = requires(R& r) {
  VisitFields(r, [](std::string_view, auto&) {});
};

}  // namespace fennick::appconfig
