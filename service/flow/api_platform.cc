#include "service/flow/api_platform.h"

#include <string>
#include <utility>

namespace fennick::flow {
namespace {

// A fresh map per request: what the client adds to one request's headers (its
// token, its content type) must not reach the next.
api::Headers projectHeaders(std::string_view project) {
  return {{api::kProjectHeader, std::string(project)}};
}

}  // namespace

ApiPlatform::ApiPlatform(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}

TaskLookup ApiPlatform::FindFlowTaskById(std::string_view project, std::string_view job_key,
                                         json::Value* task) {
  api::Headers headers = projectHeaders(project);
  api::CodeResult answer = client_->FindFlowTaskById(headers, job_key, task);
  return {answer.status_code, std::move(answer.error)};
}

errors::Status ApiPlatform::SaveFlowTask(std::string_view project, const json::Value& task) {
  api::Headers headers = projectHeaders(project);
  // A discarded target: the reply is checked as for any target, but no value
  // is built, since nothing reads it.
  json::Value unread(json::Value::value_t::discarded);
  return client_->SaveFlowTask(headers, task, &unread);
}

errors::Status ApiPlatform::FindUserById(std::string_view project, std::string_view id,
                                         json::Value* record) {
  api::Headers headers = projectHeaders(project);
  return client_->FindUserById(headers, id, record);
}

errors::Status ApiPlatform::FindModelById(std::string_view project, std::string_view id,
                                          json::Value* record) {
  api::Headers headers = projectHeaders(project);
  return client_->FindModelById(headers, id, record);
}

errors::Status ApiPlatform::FindAssetById(std::string_view project, std::string_view id,
                                          json::Value* record) {
  api::Headers headers = projectHeaders(project);
  return client_->FindNodeById(headers, id, record);
}

errors::Status ApiPlatform::FindDepartmentById(std::string_view project, std::string_view id,
                                               json::Value* record) {
  api::Headers headers = projectHeaders(project);
  return client_->FindDepartmentById(headers, id, record);
}

errors::Status ApiPlatform::FindSystemVariables(std::string_view project, const json::Value& query,
                                                json::Value* records) {
  api::Headers headers = projectHeaders(project);
  return client_->FindSystemVariableQuery(headers, query, records);
}

}  // namespace fennick::flow
