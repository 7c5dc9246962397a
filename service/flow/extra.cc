/*
 * Resolves a template path by splitting it at its dots, finding the element that marks a
 * reference, and fetching what that element points to. FindExtra drives this: the time is answered
 * at once, a system variable is queried by uid, and any other reference is turned into an id and a
 * table name read from the variables, then into a record that the rest of the path is searched in.
 * Fetched values move into a shared pointer that the result carries, so they outlive the call. The
 * first failure ends the lookup, and no state stays behind between calls.
 */
#include "service/flow/extra.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

#include "service/init/mongodb/query_option.h"
#include "service/util/json/json.h"
#include "service/util/json/type_name.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/strfmt/strfmt.h"
#include "service/util/timex/timex.h"

namespace fennick::flow {
namespace {

// Compared with the whole path, not with one element: "a.#$time" is not the time and ends as a
// format error, because nothing follows its marker.
constexpr std::string_view kTimePath = "#$time";
constexpr std::string_view kSystemVariableMarker = "#$systemVariable";
constexpr std::string_view kMarkerPrefix = "#$";

// The views point into `path`, which must outlive them. Empty parts are kept ("a..b" gives "a",
// "", "b") and an empty path gives one empty element, so the list is never empty and FindExtra may
// index its first element.
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> elements;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      elements.push_back(path.substr(start));
      return elements;
    }
    elements.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Takes the half-open range from `first` up to but not including `last`. For "form.#$user.name"
// with the marker at 1, the range 0 to 2 gives "form.#$user" and 2 to 3 gives "name".
std::string joinPath(const std::vector<std::string_view>& elements, std::size_t first,
                     std::size_t last) {
  std::string path;
  for (std::size_t i = first; i < last; ++i) {
    if (i > first) path.push_back('.');
    path.append(elements[i]);
  }
  return path;
}

// The type of a decoded value in JSON's words ("object", "number", ...).
std::string_view typeName(const json::Value& value) {
  return json::TypeName(value, json::TypeWords::kJson);
}

errors::Result<std::string> decodeText(const json::Value& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return errors::Fail(errors::Errorf("cannot decode %s into the text member %q", typeName(*it),
                                       std::string_view(key)));
  }
  return it->get<std::string>();
}

// Queries `path` in `record`; the result keeps the record.
jsonpath::Result queryRecord(json::Value record, std::string_view path) {
  // The record gets its final address before it is searched: `found` points into it, and moving
  // the shared pointer later does not move the value.
  auto kept = std::make_shared<const json::Value>(std::move(record));
  const json::Value* found = jsonpath::Find(*kept, path);
  if (found == nullptr) return {};
  return jsonpath::Result(*found, std::move(kept));
}

// The clock is read on each call, so two time templates in one text can differ by a second.
jsonpath::Result currentTime() {
  return jsonpath::Result::OfText(
      timex::FormatHostLocal(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S"));
}

errors::Result<jsonpath::Result> findSystemVariable(Platform& platform, const std::string& project,
                                                    std::string_view name) {
  mongodb::QueryOption query;
  // The uid filter selects the variable, and the projection asks for just the three members that
  // SystemVariable decodes.
  query.Filter = {{"uid", name}};
  query.Project = {{"uid", 1}, {"type", 1}, {"value", 1}};
  json::Value answer;
  if (auto status = platform.FindSystemVariables(project, query.ToJson(), &answer); !status) {
    return errors::Fail(status.error().Wrap("查询资产错误: %v"));
  }
  auto records = DecodeSystemVariables(answer);
  if (!records) return errors::Fail(records.error().Wrap("查询资产错误: %v"));
  if (records->empty()) {
    return errors::Fail(errors::Errorf("项目 [%s] 系统变量 [%s] 未找到", project, name));
  }
  auto value = std::make_shared<const json::Value>(std::move(records->front().Value));
  // Bound before the pointer is moved: reading `*value` within the same call could happen after
  // `value` has been emptied.
  const json::Value& found = *value;
  return jsonpath::Result(found, std::move(value));
}

// Fetches the record `id` of `table_name`. Tables other than the four known
// ones fetch nothing and give an empty record.
errors::Result<json::Value> findRecord(Platform& platform, const std::string& project,
                                       const std::string& table_name, const std::string& id) {
  json::Value record = json::Value::object();
  errors::Status status;
  // Kept in a variable because a failed request and a reply that is not an object are wrapped with
  // the same text.
  errors::WrapFormat prefix = "查询资产错误: %v";
  if (table_name == "node") {
    status = platform.FindAssetById(project, id, &record);
  } else if (table_name == "user") {
    status = platform.FindUserById(project, id, &record);
    prefix = "查询用户错误: %v";
  } else if (table_name == "model") {
    status = platform.FindModelById(project, id, &record);
    prefix = "查询模型错误: %v";
  } else if (table_name == "department") {
    status = platform.FindDepartmentById(project, id, &record);
    prefix = "查询部门错误: %v";
  } else {
    return record;
  }
  if (!status) return errors::Fail(status.error().Wrap(prefix));
  if (record.is_null()) return json::Value::object();
  if (!record.is_object()) {
    return errors::Fail(
        errors::Errorf("cannot decode %s into a record", typeName(record)).Wrap(prefix));
  }
  return record;
}

}  // namespace

json::Value SystemVariable::ToJson() const {
  return {{"uid", Uid}, {"type", Type}, {"value", Value}};
}

errors::Result<SystemVariable> SystemVariable::FromJson(const json::Value& value) {
  SystemVariable record;
  if (value.is_null()) return record;
  if (!value.is_object()) {
    return errors::Fail(errors::Errorf("cannot decode %s into a system variable", typeName(value)));
  }
  auto uid = decodeText(value, "uid");
  if (!uid) return errors::Fail(uid.error());
  auto type = decodeText(value, "type");
  if (!type) return errors::Fail(type.error());
  record.Uid = std::move(*uid);
  record.Type = std::move(*type);
  if (auto it = value.find("value"); it != value.end()) record.Value = *it;
  return record;
}

errors::Result<std::vector<SystemVariable>> DecodeSystemVariables(const json::Value& value) {
  std::vector<SystemVariable> records;
  if (value.is_null()) return records;
  if (!value.is_array()) {
    return errors::Fail(
        errors::Errorf("cannot decode %s into a list of system variables", typeName(value)));
  }
  records.reserve(value.size());
  // One element that fails to decode fails the whole list. A null element still counts as a
  // record, with empty members.
  for (const json::Value& item : value) {
    auto record = SystemVariable::FromJson(item);
    if (!record) return errors::Fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

errors::Result<jsonpath::Result> FindExtra(Platform& platform, std::string_view param,
                                           const Variables& variables) {
  if (param == kTimePath) return currentTime();

  std::vector<std::string_view> elements = splitPath(param);
  std::size_t marker = 0;
  // The first marked element wins, and later ones belong to the member path. Without a marker the
  // index stays 0, so "owner.name" reads "owner.id" and "owner._tableName".
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].starts_with(kMarkerPrefix)) {
      marker = i;
      break;
    }
  }
  // Also guards the reads of `elements[marker + 1]` below.
  if (marker + 1 == elements.size()) return errors::Fail(errors::New("配置格式不正确"));

  std::string project = variables.Get("#project").String();
  if (project.empty()) return errors::Fail(errors::New("项目ID变量为空"));

  if (elements[marker] == kSystemVariableMarker) {
    return findSystemVariable(platform, project, elements[marker + 1]);
  }

  std::string head = joinPath(elements, 0, marker + 1);
  jsonpath::Result id = variables.Get(head + ".id");
  std::string id_text = id.String();
  if (id_text.empty()) return errors::Fail(errors::New("ID变量为空"));
  std::string table_name = variables.Get(head + "._tableName").String();
  if (table_name.empty()) return errors::Fail(errors::New("表名变量为空"));

  // An asset's uid is its id: no request needed.
  if (table_name == "node" && elements[marker + 1] == "uid") return id;

  auto record = findRecord(platform, project, table_name, id_text);
  if (!record) return errors::Fail(record.error());
  jsonpath::Result result =
      queryRecord(std::move(*record), joinPath(elements, marker + 1, elements.size()));
  // A table name outside the known four ends here too, since its empty record holds no member to
  // find.
  if (!result.Exists()) return errors::Fail(errors::New("变量不存在"));
  return result;
}

}  // namespace fennick::flow
