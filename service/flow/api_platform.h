// The flow's platform served by the platform API client.
#pragma once

#include <memory>
#include <string_view>

#include "service/api/client.h"
#include "service/flow/platform.h"

namespace fennick::flow {

// Each call is the client's operation of the same name (an asset is the
// client's node, the system variables its system variable query), made with a
// header map of its own that holds only the project header; the client adds
// the token and its other headers to that map. The client's behaviour is kept
// as it is: its errors, its status codes, and its time limits, including the
// job's deadline that FlowTask opens as an api::DeadlineScope around its calls.
class ApiPlatform final : public Platform {
 public:
  explicit ApiPlatform(std::shared_ptr<api::Client> client);

  TaskLookup FindFlowTaskById(std::string_view project, std::string_view job_key,
                              json::Value* task) override;
  errors::Status SaveFlowTask(std::string_view project, const json::Value& task) override;
  errors::Status FindUserById(std::string_view project, std::string_view id,
                              json::Value* record) override;
  errors::Status FindModelById(std::string_view project, std::string_view id,
                               json::Value* record) override;
  errors::Status FindAssetById(std::string_view project, std::string_view id,
                               json::Value* record) override;
  errors::Status FindDepartmentById(std::string_view project, std::string_view id,
                                    json::Value* record) override;
  errors::Status FindSystemVariables(std::string_view project, const json::Value& query,
                                     json::Value* records) override;

 private:
  std::shared_ptr<api::Client> client_;
};

}  // namespace fennick::flow
