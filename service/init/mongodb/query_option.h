// The query document of the platform's database-style queries, sent as the
// "query" parameter of a find request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "service/util/json/value.h"

namespace fennick::mongodb {

struct QueryOption {
  std::optional<std::int64_t> Limit;
  std::optional<std::int64_t> Skip;
  std::map<std::string, std::int64_t> Sort;
  json::Object Filter;
  std::optional<bool> WithCount;
  std::optional<bool> WithoutBody;
  json::Object Project;
  json::Object GroupFields;
  json::Object GroupBy;
  std::optional<bool> HasForeignKey;
  json::Array QueryLookupList;
  std::optional<bool> SortFirst;
  std::optional<json::Array> Pipeline;  // aggregation stages

  // The document as a JSON object. Unset optional members and empty maps and
  // lists are left out; a set optional is written even when it holds zero or
  // false. The codec writes the members in sorted order.
  json::Value ToJson() const;
};

}  // namespace fennick::mongodb
