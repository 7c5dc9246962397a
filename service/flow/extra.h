// Values that a template's path names but the job's variables do not hold: the
// current time, a project's system variable, or a member of a platform record
// (asset, user, model, department) that the variables reference by id.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/flow/platform.h"
#include "service/flow/variables.h"
#include "service/util/json/value.h"
#include "service/util/jsonpath/jsonpath.h"

namespace fennick::flow {

// One of a project's system variables as the platform stores it.
struct SystemVariable {
  std::string Uid;
  std::string Type;
  json::Value Value;

  // {"type", "uid", "value"}, all three always written.
  json::Value ToJson() const;
  // Decodes one record; unknown members are ignored, missing or null ones stay
  // empty, a member of the wrong kind is an error.
  static errors::Result<SystemVariable> FromJson(const json::Value& value);
};

// Decodes the platform's answer to a system variable query (an array of records;
// null reads as no record).
errors::Result<std::vector<SystemVariable>> DecodeSystemVariables(const json::Value& value);

// Resolves `param`, a path the variables do not answer:
//   "#$time"                          the host's local time "YYYY-MM-DD HH:MM:SS";
//   [head.]#$systemVariable.<name>    the value of the project's system variable;
//   [head.]#$<ref>.<member path>      a member of the record referenced by the
//                                     variables at [head.]#$<ref> ("id" and
//                                     "_tableName" node, user, model or department).
// The project is the variable "#project"; every request is made for it. Errors
// carry the service's texts ("配置格式不正确", "项目ID变量为空", "变量不存在",
// ...). Nothing is cached or retried. The result holds the record it was found
// in; an asset's uid points into `variables`.
errors::Result<jsonpath::Result> FindExtra(Platform& platform, std::string_view param,
                                           const Variables& variables);

}  // namespace fennick::flow
