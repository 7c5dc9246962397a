#include "fuzz/support/fake_platform.h"

#include <cmath>
#include <utility>

#include "fuzz/support/input.h"
#include "service/util/json/json.h"
#include "service/util/strfmt/errorf.h"

namespace fennick::fuzz {
namespace {

constexpr char kProjectHeader[] = "x-request-project";

// The flow code never reaches these operations; a call means it did something
// it must not.
[[noreturn]] void unexpected(std::string_view operation) {
  Fail("unexpected platform call", operation);
}

// answers[name] when the answers hold it, else null.
const json::Value& member(const json::Value& answers, std::string_view name) {
  static const json::Value kNothing;
  if (!answers.is_object()) return kNothing;
  auto it = answers.find(name);
  return it == answers.end() ? kNothing : *it;
}

errors::Error failure(const json::Value& text) {
  return errors::New(text.get_ref<const std::string&>());
}

}  // namespace

FakePlatform::FakePlatform(json::Value answers) : answers_(std::move(answers)) {}

void FakePlatform::checkRequest(const api::Headers& headers) {
  ++requests_;
  auto project = headers.find(kProjectHeader);
  Check(project != headers.end(), "request without the project header");
  Check(project->second == project_, "request for another project", project->second);
}

errors::Status FakePlatform::answerRecord(api::Headers& headers, std::string_view id,
                                          json::Value* result) {
  checkRequest(headers);
  ++lookups_;
  const json::Value& answer = member(member(answers_, "records"), id);
  if (answer.is_null()) return errors::Fail(errors::Errorf("record %q not found", id));
  if (answer.is_string()) return errors::Fail(failure(answer));
  if (result != nullptr) *result = answer;
  return errors::Ok();
}

errors::Status FakePlatform::FindQuery(api::Resource resource, api::Headers& headers,
                                       const json::Value& query, json::Value* result) {
  if (resource != api::Resource::kSystemVariable) unexpected("FindQuery of another resource");
  checkRequest(headers);
  ++lookups_;
  const json::Value& uid = member(member(query, "filter"), "uid");
  Check(uid.is_string(), "system variable query without a uid");
  const json::Value& answer =
      member(member(answers_, "systemVariables"), uid.get_ref<const std::string&>());
  if (answer.is_string()) return errors::Fail(failure(answer));
  if (result != nullptr) *result = answer.is_null() ? json::Value::array() : answer;
  return errors::Ok();
}

errors::Status FakePlatform::FindById(api::Resource resource, api::Headers& headers,
                                      std::string_view id, json::Value* result) {
  if (resource != api::Resource::kNode && resource != api::Resource::kUser &&
      resource != api::Resource::kModel) {
    unexpected("FindById of another resource");
  }
  return answerRecord(headers, id, result);
}

errors::Status FakePlatform::FindDepartmentById(api::Headers& headers, std::string_view id,
                                                json::Value* result) {
  return answerRecord(headers, id, result);
}

api::CodeResult FakePlatform::FindFlowTaskById(api::Headers& headers, std::string_view id,
                                               json::Value* result) {
  checkRequest(headers);
  ++lookups_;
  const json::Value& task = member(answers_, "task");
  const json::Value& status = member(task, "status");
  const json::Value& body = member(task, "body");
  int code = 404;
  if (status.is_number() && std::isfinite(status.get<double>()) && status.get<double>() >= 100 &&
      status.get<double>() < 600) {
    code = static_cast<int>(status.get<double>());
  }
  if (code >= 200 && code <= 204) {
    // A body of JSON null is decoded too; without a body the record stays as it is.
    if (result != nullptr && task.is_object() && task.contains("body")) *result = body;
    return {code, std::nullopt};
  }
  if (body.is_string()) return {code, failure(body)};
  return {code, errors::New("not found")};
}

errors::Status FakePlatform::Save(api::Resource resource, api::Headers& headers,
                                  const api::Body& data, json::Value* result) {
  if (resource != api::Resource::kFlowTask) unexpected("Save of another resource");
  checkRequest(headers);
  ++saves_;
  // The real client sends the record as JSON text; a record it cannot encode
  // fails the same way here.
  auto text = json::Marshal(data);
  if (!text) return errors::Fail(text.error());
  // What the platform stores is the text it was sent.
  auto stored = json::Unmarshal(*text);
  Check(stored.has_value(), "a saved record's text does not read back", *text);
  saved_ = std::move(*stored);
  const json::Value& answer = member(answers_, "save");
  if (answer.is_string()) return errors::Fail(failure(answer));
  return errors::Ok();
}

errors::Result<std::shared_ptr<const api::AuthToken>> FakePlatform::FindToken(const std::string&) {
  unexpected("FindToken");
}
errors::Status FakePlatform::Get(const api::Url&, api::Headers&, json::Value*) {
  unexpected("Get");
}
errors::Status FakePlatform::Post(const api::Url&, api::Headers&, const api::Body&, json::Value*) {
  unexpected("Post");
}
errors::Status FakePlatform::Put(const api::Url&, api::Headers&, const api::Body&, json::Value*) {
  unexpected("Put");
}
errors::Status FakePlatform::Patch(const api::Url&, api::Headers&, const api::Body&, json::Value*) {
  unexpected("Patch");
}
errors::Status FakePlatform::Delete(const api::Url&, api::Headers&, json::Value*) {
  unexpected("Delete");
}
errors::Result<api::Response> FakePlatform::GetResp(const api::Url&, api::Headers&, json::Value*) {
  unexpected("GetResp");
}
errors::Result<api::Response> FakePlatform::PostResp(const api::Url&, api::Headers&,
                                                     const api::Body&, json::Value*) {
  unexpected("PostResp");
}
errors::Result<api::Response> FakePlatform::PutResp(const api::Url&, api::Headers&,
                                                    const api::Body&, json::Value*) {
  unexpected("PutResp");
}
errors::Result<api::Response> FakePlatform::PatchResp(const api::Url&, api::Headers&,
                                                      const api::Body&, json::Value*) {
  unexpected("PatchResp");
}
errors::Result<api::Response> FakePlatform::DeleteResp(const api::Url&, api::Headers&,
                                                       json::Value*) {
  unexpected("DeleteResp");
}
errors::Status FakePlatform::DelById(api::Resource, api::Headers&, std::string_view, json::Value*) {
  unexpected("DelById");
}
errors::Status FakePlatform::UpdateById(api::Resource, api::Headers&, std::string_view,
                                        const api::Body&, json::Value*) {
  unexpected("UpdateById");
}
errors::Status FakePlatform::ReplaceById(api::Resource, api::Headers&, std::string_view,
                                         const api::Body&, json::Value*) {
  unexpected("ReplaceById");
}
errors::Status FakePlatform::FindTagsById(api::Headers&, std::string_view, json::Value*) {
  unexpected("FindTagsById");
}
errors::Status FakePlatform::FindGatewayByType(api::Headers&, std::string_view, json::Value*) {
  unexpected("FindGatewayByType");
}
errors::Status FakePlatform::FindWarnQuery(api::Headers&, bool, const json::Value&, json::Value*) {
  unexpected("FindWarnQuery");
}
errors::Status FakePlatform::FindWarnById(api::Headers&, std::string_view, bool, json::Value*) {
  unexpected("FindWarnById");
}
errors::Status FakePlatform::SaveWarn(api::Headers&, const api::Body&, bool, json::Value*) {
  unexpected("SaveWarn");
}
errors::Status FakePlatform::DelWarnById(api::Headers&, std::string_view, bool, json::Value*) {
  unexpected("DelWarnById");
}
errors::Status FakePlatform::UpdateWarnById(api::Headers&, std::string_view, bool, const api::Body&,
                                            json::Value*) {
  unexpected("UpdateWarnById");
}
errors::Status FakePlatform::ReplaceWarnById(api::Headers&, std::string_view, bool,
                                             const api::Body&, json::Value*) {
  unexpected("ReplaceWarnById");
}
errors::Status FakePlatform::GetLatest(api::Headers&, const json::Value&, json::Value*) {
  unexpected("GetLatest");
}
errors::Status FakePlatform::PostLatest(api::Headers&, const json::Value&, json::Value*) {
  unexpected("PostLatest");
}
errors::Status FakePlatform::GetQuery(api::Headers&, const json::Value&, json::Value*) {
  unexpected("GetQuery");
}
errors::Status FakePlatform::PostQuery(api::Headers&, const json::Value&, json::Value*) {
  unexpected("PostQuery");
}
errors::Status FakePlatform::FindExtQuery(api::Headers&, std::string_view, const json::Value&,
                                          json::Value*) {
  unexpected("FindExtQuery");
}
errors::Status FakePlatform::SaveExt(api::Headers&, std::string_view, const api::Body&,
                                     json::Value*) {
  unexpected("SaveExt");
}
errors::Status FakePlatform::SaveManyExt(api::Headers&, std::string_view, const api::Body&,
                                         json::Value*) {
  unexpected("SaveManyExt");
}
errors::Status FakePlatform::FindExtById(api::Headers&, std::string_view, std::string_view,
                                         json::Value*) {
  unexpected("FindExtById");
}
errors::Status FakePlatform::DelExtById(api::Headers&, std::string_view, std::string_view,
                                        json::Value*) {
  unexpected("DelExtById");
}
errors::Status FakePlatform::DelExtAll(api::Headers&, std::string_view, json::Value*) {
  unexpected("DelExtAll");
}
errors::Status FakePlatform::UpdateExtById(api::Headers&, std::string_view, std::string_view,
                                           const api::Body&, json::Value*) {
  unexpected("UpdateExtById");
}
errors::Status FakePlatform::ReplaceExtById(api::Headers&, std::string_view, std::string_view,
                                            const api::Body&, json::Value*) {
  unexpected("ReplaceExtById");
}
errors::Status FakePlatform::UpdateManyExt(api::Headers&, std::string_view, const json::Value&,
                                           const api::Body&, json::Value*) {
  unexpected("UpdateManyExt");
}
errors::Status FakePlatform::DelManyExt(api::Headers&, std::string_view, const json::Value&,
                                        json::Value*) {
  unexpected("DelManyExt");
}
errors::Status FakePlatform::ChangeCommand(api::Headers&, std::string_view, const api::Body&,
                                           json::Value*) {
  unexpected("ChangeCommand");
}
errors::Result<std::string> FakePlatform::DriverConfig(api::Headers&, std::string_view,
                                                       std::string_view) {
  unexpected("DriverConfig");
}
api::CodeResult FakePlatform::FindProjectQuery(api::Headers&, std::chrono::milliseconds,
                                               const json::Value&, json::Value*) {
  unexpected("FindProjectQuery");
}

}  // namespace fennick::fuzz
