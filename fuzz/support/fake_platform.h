// A platform API client that answers from a JSON document instead of the
// network, so that the fuzz input itself decides what the platform says. The
// document's members:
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
// carries the project header with the expected project, and nothing but the
// lookups and the flow task save is ever called. A broken promise aborts.
#pragma once

#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/util/json/value.h"

namespace fennick::fuzz {

class FakePlatform : public api::Client {
 public:
  explicit FakePlatform(json::Value answers);

  // The value every request's "x-request-project" header must hold.
  void ExpectProject(std::string project) { project_ = std::move(project); }

  int requests() const { return requests_; }
  int lookups() const { return lookups_; }
  int saves() const { return saves_; }
  const json::Value& saved() const { return saved_; }

  errors::Result<std::shared_ptr<const api::AuthToken>> FindToken(
      const std::string& project) override;

  errors::Status Get(const api::Url&, api::Headers&, json::Value*) override;
  errors::Status Post(const api::Url&, api::Headers&, const api::Body&, json::Value*) override;
  errors::Status Put(const api::Url&, api::Headers&, const api::Body&, json::Value*) override;
  errors::Status Patch(const api::Url&, api::Headers&, const api::Body&, json::Value*) override;
  errors::Status Delete(const api::Url&, api::Headers&, json::Value*) override;
  errors::Result<api::Response> GetResp(const api::Url&, api::Headers&, json::Value*) override;
  errors::Result<api::Response> PostResp(const api::Url&, api::Headers&, const api::Body&,
                                         json::Value*) override;
  errors::Result<api::Response> PutResp(const api::Url&, api::Headers&, const api::Body&,
                                        json::Value*) override;
  errors::Result<api::Response> PatchResp(const api::Url&, api::Headers&, const api::Body&,
                                          json::Value*) override;
  errors::Result<api::Response> DeleteResp(const api::Url&, api::Headers&, json::Value*) override;

  errors::Status FindQuery(api::Resource resource, api::Headers& headers, const json::Value& query,
                           json::Value* result) override;
  errors::Status FindById(api::Resource resource, api::Headers& headers, std::string_view id,
                          json::Value* result) override;
  errors::Status Save(api::Resource resource, api::Headers& headers, const api::Body& data,
                      json::Value* result) override;
  errors::Status DelById(api::Resource, api::Headers&, std::string_view, json::Value*) override;
  errors::Status UpdateById(api::Resource, api::Headers&, std::string_view, const api::Body&,
                            json::Value*) override;
  errors::Status ReplaceById(api::Resource, api::Headers&, std::string_view, const api::Body&,
                             json::Value*) override;

  errors::Status FindDepartmentById(api::Headers& headers, std::string_view id,
                                    json::Value* result) override;
  api::CodeResult FindFlowTaskById(api::Headers& headers, std::string_view id,
                                   json::Value* result) override;

  errors::Status FindTagsById(api::Headers&, std::string_view, json::Value*) override;
  errors::Status FindGatewayByType(api::Headers&, std::string_view, json::Value*) override;
  errors::Status FindWarnQuery(api::Headers&, bool, const json::Value&, json::Value*) override;
  errors::Status FindWarnById(api::Headers&, std::string_view, bool, json::Value*) override;
  errors::Status SaveWarn(api::Headers&, const api::Body&, bool, json::Value*) override;
  errors::Status DelWarnById(api::Headers&, std::string_view, bool, json::Value*) override;
  errors::Status UpdateWarnById(api::Headers&, std::string_view, bool, const api::Body&,
                                json::Value*) override;
  errors::Status ReplaceWarnById(api::Headers&, std::string_view, bool, const api::Body&,
                                 json::Value*) override;
  errors::Status GetLatest(api::Headers&, const json::Value&, json::Value*) override;
  errors::Status PostLatest(api::Headers&, const json::Value&, json::Value*) override;
  errors::Status GetQuery(api::Headers&, const json::Value&, json::Value*) override;
  errors::Status PostQuery(api::Headers&, const json::Value&, json::Value*) override;
  errors::Status FindExtQuery(api::Headers&, std::string_view, const json::Value&,
                              json::Value*) override;
  errors::Status SaveExt(api::Headers&, std::string_view, const api::Body&, json::Value*) override;
  errors::Status SaveManyExt(api::Headers&, std::string_view, const api::Body&,
                             json::Value*) override;
  errors::Status FindExtById(api::Headers&, std::string_view, std::string_view,
                             json::Value*) override;
  errors::Status DelExtById(api::Headers&, std::string_view, std::string_view,
                            json::Value*) override;
  errors::Status DelExtAll(api::Headers&, std::string_view, json::Value*) override;
  errors::Status UpdateExtById(api::Headers&, std::string_view, std::string_view, const api::Body&,
                               json::Value*) override;
  errors::Status ReplaceExtById(api::Headers&, std::string_view, std::string_view, const api::Body&,
                                json::Value*) override;
  errors::Status UpdateManyExt(api::Headers&, std::string_view, const json::Value&,
                               const api::Body&, json::Value*) override;
  errors::Status DelManyExt(api::Headers&, std::string_view, const json::Value&,
                            json::Value*) override;
  errors::Status ChangeCommand(api::Headers&, std::string_view, const api::Body&,
                               json::Value*) override;
  errors::Result<std::string> DriverConfig(api::Headers&, std::string_view,
                                           std::string_view) override;
  api::CodeResult FindProjectQuery(api::Headers&, std::chrono::milliseconds, const json::Value&,
                                   json::Value*) override;

 private:
  // Counts the request and checks its project header.
  void checkRequest(const api::Headers& headers);
  // The answer of a find-by-id lookup.
  errors::Status answerRecord(api::Headers& headers, std::string_view id, json::Value* result);

  json::Value answers_;
  std::string project_;
  int requests_ = 0;
  int lookups_ = 0;
  int saves_ = 0;
  json::Value saved_;
};

}  // namespace fennick::fuzz
