// A gmock double of flow::Platform, the seven calls a job makes to the platform.
#pragma once

#include <gmock/gmock.h>

#include <string_view>

#include "service/flow/platform.h"

namespace fennick::flow {

class MockPlatform : public Platform {
 public:
  // Defined in mock_platform.cc, so that the mocked methods' machinery is
  // compiled once instead of in every test source that makes a mock.
  MockPlatform();
  ~MockPlatform() override;

  MOCK_METHOD(TaskLookup, FindFlowTaskById,
              (std::string_view project, std::string_view job_key, json::Value* task), (override));
  MOCK_METHOD(errors::Status, SaveFlowTask, (std::string_view project, const json::Value& task),
              (override));
  MOCK_METHOD(errors::Status, FindUserById,
              (std::string_view project, std::string_view id, json::Value* record), (override));
  MOCK_METHOD(errors::Status, FindModelById,
              (std::string_view project, std::string_view id, json::Value* record), (override));
  MOCK_METHOD(errors::Status, FindAssetById,
              (std::string_view project, std::string_view id, json::Value* record), (override));
  MOCK_METHOD(errors::Status, FindDepartmentById,
              (std::string_view project, std::string_view id, json::Value* record), (override));
  MOCK_METHOD(errors::Status, FindSystemVariables,
              (std::string_view project, const json::Value& query, json::Value* records),
              (override));
};

}  // namespace fennick::flow
