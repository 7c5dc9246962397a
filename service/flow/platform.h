// What a job needs from the platform, and nothing more: the lookup and the save
// of its flow task, the four kinds of record a template may reference, and a
// project's system variables. The pipeline (FlowTask, ConvertVariable,
// FindExtra) sees the platform only through this interface, so a reader sees
// here at once what the worker depends on, and a test double implements seven
// calls. The platform API client serves it through ApiPlatform (api_platform.h).
#pragma once

#include <optional>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::flow {

// The platform's answer to a flow task lookup: the status code of the exchange
// and its error, if any.
struct TaskLookup {
  int status_code = 0;
  std::optional<errors::Error> error;
};

// Every call works for `project`, the text form of the job's "#project": the
// platform authorizes the call with that project's token. A call that fails
// because the platform or the token store could not serve it returns an error
// marked unavailable (errors::Error::IsUnavailable); any other failure is the
// platform refusing the call or an answer that does not decode. A successful
// answer with a JSON body is written into the result (`task`, `record`,
// `records`); an answer without one leaves the result as the caller set it.
class Platform {
 public:
  virtual ~Platform() = default;

  // The flow task whose id is `job_key`, with the status code of the exchange:
  // 404 when there is no such task; 400 when no answer was read (no token for
  // the project, no connection, an answer that does not decode); else the
  // platform's. The error is set whenever the lookup failed; a 200 answer
  // holding anything but an object, null or nothing fails.
  virtual TaskLookup FindFlowTaskById(std::string_view project, std::string_view job_key,
                                      json::Value* task) = 0;

  // Stores `task` as a flow task. The platform answers with the record it
  // stored: the answer must decode (or the save fails) but is not kept.
  virtual errors::Status SaveFlowTask(std::string_view project, const json::Value& task) = 0;

  // The record `id` of one of the four kinds a template may reference.
  virtual errors::Status FindUserById(std::string_view project, std::string_view id,
                                      json::Value* record) = 0;
  virtual errors::Status FindModelById(std::string_view project, std::string_view id,
                                       json::Value* record) = 0;
  // An asset is a node of the platform.
  virtual errors::Status FindAssetById(std::string_view project, std::string_view id,
                                       json::Value* record) = 0;
  virtual errors::Status FindDepartmentById(std::string_view project, std::string_view id,
                                            json::Value* record) = 0;

  // The system variables that `query` (a query document: "filter",
  // "project", ...) selects, as an array of records.
  virtual errors::Status FindSystemVariables(std::string_view project, const json::Value& query,
                                             json::Value* records) = 0;
};

}  // namespace fennick::flow
