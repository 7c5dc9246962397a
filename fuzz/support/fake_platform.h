// The flow's platform answering from a JSON document instead of the network,
// so that the fuzz input itself decides what the platform says. The document's
// members:
//   "records":         {"<id>": record, ...}   the asset, user, model and
//                      department lookups by id; a text answer is a failed
//                      request with that text, a missing id fails "not found"
//   "systemVariables": {"<uid>": [record, ...], ...}   the system variable
//                      query by uid; a text answer is a failed request, a
//                      missing uid gives the empty list
//   "task":            {"status": n, "body": value}   the flow task lookup by
//                      job key (without it: 404 "not found"); 200 to 204
//                      decode the body into the record, other statuses fail
//                      with the body's text
//   "save":            a text fails the save with that text
// Anything else (or a document that is not an object) reads as empty.
//
// The fake also checks what the flow code promises its callers: every request
// is made for the expected project. A broken promise aborts.
#pragma once

#include <string>
#include <string_view>

#include "service/flow/platform.h"
#include "service/util/json/value.h"

namespace fennick::fuzz {

class FakePlatform : public flow::Platform {
 public:
  explicit FakePlatform(json::Value answers);

  // The project every request must be made for.
  void ExpectProject(std::string project) { project_ = std::move(project); }

  int requests() const { return requests_; }
  int lookups() const { return lookups_; }
  int saves() const { return saves_; }
  const json::Value& saved() const { return saved_; }

  flow::TaskLookup FindFlowTaskById(std::string_view project, std::string_view job_key,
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
  // Counts the request and checks its project.
  void checkRequest(std::string_view project);
  // The answer of a lookup by id.
  errors::Status answerRecord(std::string_view project, std::string_view id, json::Value* record);

  json::Value answers_;
  std::string project_;
  int requests_ = 0;
  int lookups_ = 0;
  int saves_ = 0;
  json::Value saved_;
};

}  // namespace fennick::fuzz
