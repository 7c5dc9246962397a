/*
 * Every request first passes checkRequest, which counts it and aborts on a wrong project, then
 * finds its answer in the JSON document given to the constructor and turns it into a status, a
 * record or an error. Nothing changes that document, so equal lookups get equal answers however
 * often they are made. ExpectProject has to run before the first request, because project_ starts
 * out empty.
 */
#include "fuzz/support/fake_platform.h"

#include <cmath>
#include <utility>

#include "fuzz/support/input.h"
#include "service/util/json/json.h"
#include "service/util/strfmt/errorf.h"

namespace fennick::fuzz {
namespace {

// answers[name] when the answers hold it, else null.
const json::Value& member(const json::Value& answers, std::string_view name) {
  // One shared null stands for whatever is absent, so calls can be nested without checks between
  // them: the inner call's null is no object, and the outer call returns null again. The result
  // refers into the argument, which must outlive it.
  static const json::Value kNothing;
  if (!answers.is_object()) return kNothing;
  auto it = answers.find(name);
  return it == answers.end() ? kNothing : *it;
}

// Callers test is_string() first, since the text is taken here as a string reference.
errors::Error failure(const json::Value& text) {
  return errors::New(text.get_ref<const std::string&>());
}

}  // namespace

FakePlatform::FakePlatform(json::Value answers) : answers_(std::move(answers)) {}

void FakePlatform::checkRequest(std::string_view project) {
  ++requests_;
  Check(project == project_, "request for another project", project);
}

errors::Status FakePlatform::answerRecord(std::string_view project, std::string_view id,
                                          json::Value* record) {
  checkRequest(project);
  ++lookups_;
  const json::Value& answer = member(member(answers_, "records"), id);
  // A record given as JSON null ends here too, because member returns null for it as for a missing
  // id.
  if (answer.is_null()) return errors::Fail(errors::Errorf("record %q not found", id));
  if (answer.is_string()) return errors::Fail(failure(answer));
  if (record != nullptr) *record = answer;
  return errors::Ok();
}

errors::Status FakePlatform::FindUserById(std::string_view project, std::string_view id,
                                          json::Value* record) {
  return answerRecord(project, id, record);
}

errors::Status FakePlatform::FindModelById(std::string_view project, std::string_view id,
                                           json::Value* record) {
  return answerRecord(project, id, record);
}

errors::Status FakePlatform::FindAssetById(std::string_view project, std::string_view id,
                                           json::Value* record) {
  return answerRecord(project, id, record);
}

errors::Status FakePlatform::FindDepartmentById(std::string_view project, std::string_view id,
                                                json::Value* record) {
  return answerRecord(project, id, record);
}

errors::Status FakePlatform::FindSystemVariables(std::string_view project, const json::Value& query,
                                                 json::Value* records) {
  checkRequest(project);
  ++lookups_;
  const json::Value& uid = member(member(query, "filter"), "uid");
  // Has to precede the get_ref below, which needs a string.
  Check(uid.is_string(), "system variable query without a uid");
  const json::Value& answer =
      member(member(answers_, "systemVariables"), uid.get_ref<const std::string&>());
  if (answer.is_string()) return errors::Fail(failure(answer));
  if (records != nullptr) *records = answer.is_null() ? json::Value::array() : answer;
  return errors::Ok();
}

flow::TaskLookup FakePlatform::FindFlowTaskById(std::string_view project, std::string_view,
                                                json::Value* task_record) {
  checkRequest(project);
  ++lookups_;
  const json::Value& task = member(answers_, "task");
  const json::Value& status = member(task, "status");
  const json::Value& body = member(task, "body");
  // Stays 404 unless the status is a number from 100 to below 600. The range is tested on the
  // double because casting NaN or a huge value to int is undefined; the cast drops fractions, so
  // 204.9 counts as 204.
  int code = 404;
  if (status.is_number() && std::isfinite(status.get<double>()) && status.get<double>() >= 100 &&
      status.get<double>() < 600) {
    code = static_cast<int>(status.get<double>());
  }
  if (code >= 200 && code <= 204) {
    // A body of JSON null is decoded too; without a body the record stays as it is.
    if (task_record != nullptr && task.is_object() && task.contains("body")) *task_record = body;
    return {code, std::nullopt};
  }
  if (body.is_string()) return {code, failure(body)};
  return {code, errors::New("not found")};
}

errors::Status FakePlatform::SaveFlowTask(std::string_view project, const json::Value& task) {
  checkRequest(project);
  // Counted before encoding, so a save that fails below still shows in saves().
  ++saves_;
  // The real client sends the record as JSON text; a record it cannot encode
  // fails the same way here.
  auto text = json::Marshal(task);
  if (!text) return errors::Fail(text.error());
  // What the platform stores is the text it was sent.
  auto stored = json::Unmarshal(*text);
  Check(stored.has_value(), "a saved record's text does not read back", *text);
  // Kept before the "save" answer is read, so saved() holds the record even when the platform then
  // reports a failure.
  saved_ = std::move(*stored);
  const json::Value& answer = member(answers_, "save");
  if (answer.is_string()) return errors::Fail(failure(answer));
  return errors::Ok();
}

}  // namespace fennick::fuzz
