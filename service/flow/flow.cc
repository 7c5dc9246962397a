#include "service/flow/flow.h"

#include <exception>
#include <string>
#include <utility>

#include "service/flow/convert.h"
#include "service/flow/variables.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::flow {
namespace {

constexpr char kProjectHeader[] = "x-request-project";

// The custom headers as an object of texts. A member holding null reads as the
// empty text; any other non-text member is an error, since every header value
// is a text.
errors::Result<json::Value> decodeHeaders(std::string_view text) {
  auto decoded = json::UnmarshalObject(text);
  if (!decoded) return errors::Fail(decoded.error());
  json::Value headers(std::move(*decoded));
  for (auto& [name, value] : headers.items()) {
    if (value.is_null()) {
      value = "";
    } else if (!value.is_string()) {
      return errors::Fail(errors::Errorf("header %q is not a text", name));
    }
  }
  return headers;
}

// A 200 answer holding a record with at least one member means the task was
// saved before. 404 means there is none; so do 201 to 204, and a 200 whose body
// is empty, {} or null.
errors::Result<bool> taskExists(const api::CodeResult& answer, const json::Value& record) {
  if (answer.status_code == 200) return record.is_object() && !record.empty();
  if (answer.status_code != 404 && answer.error) {
    return errors::Fail(answer.error->Wrap("根据jobKey查询任务错误: %s"));
  }
  return false;
}

// `save_failed` is set when the failure is the save itself.
errors::Status flowTaskHandler(const zeebe::Job& job, api::Client& api_client,
                               const Handler& handler, bool& save_failed) {
  const std::string job_key = std::to_string(job.Key);

  auto headers = decodeHeaders(job.CustomHeaders);
  if (!headers) return errors::Fail(headers.error().Wrap("获取header错误: %s"));
  auto config = headers->find("config");
  if (config == headers->end()) return errors::Fail(errors::New("未找到配置字段"));
  logger::Debugf("流程 [%s] 头数据: %+v", job.BpmnProcessId, *headers);

  auto decoded = json::UnmarshalObject(job.Variables);
  if (!decoded) return errors::Fail(decoded.error().Wrap("获取变量错误: %s"));
  // Decoded once: every template, every lookup and the record builder read this
  // value. Its members are in byte order and its numbers doubles, so queries see
  // the variables in the codec's own form (as if re-encoded), not the job's text.
  Variables variables{json::Value(std::move(*decoded))};
  logger::Debugf("流程 [%s] 变量数据: %+v", job.BpmnProcessId, variables.document());

  const auto project = variables.Get("#project");
  if (!project.Exists()) return errors::Fail(errors::New("未找到项目ID"));
  const std::string project_id = project.String();

  json::Value existing = json::Value::object();
  api::Headers lookup_headers{{kProjectHeader, project_id}};
  const api::CodeResult answer = api_client.FindFlowTaskById(lookup_headers, job_key, &existing);
  auto exists = taskExists(answer, existing);
  if (!exists) return errors::Fail(exists.error());
  if (*exists) {
    logger::Debugf("流程jobKey [%d] 存在", job.Key);
    return errors::Ok();
  }

  auto parsed = json::Unmarshal(config->get_ref<const std::string&>());
  if (!parsed) return errors::Fail(parsed.error().Wrap("转换配置信息错误: %s"));

  auto converted = ConvertVariable(api_client, variables, std::move(*parsed));
  if (!converted) return errors::Fail(converted.error().Wrap("变量替换错误: %s"));
  logger::Debugf("处理后的数据: %+v", *converted);

  auto record = handler(project_id, std::move(*converted), std::move(variables).Release());
  if (!record) return errors::Fail(record.error().Wrap("handler错误: %s"));

  api::Headers save_headers{{kProjectHeader, project_id}};
  auto saved = api_client.SaveFlowTask(save_headers, json::Value(std::move(*record)), &existing);
  if (!saved) {
    save_failed = true;
    return errors::Fail(saved.error().Wrap("保存任务错误: %s"));
  }
  return errors::Ok();
}

}  // namespace

void FlowTask(zeebe::JobClient& client, const zeebe::Job& job, api::Client& api_client,
              const Handler& handler, std::chrono::milliseconds save_retry_back_off) {
  errors::Status done;
  bool save_failed = false;
  // A handler thread must survive whatever a library throws: the job is failed
  // like any other error and the worker goes on.
  try {
    done = flowTaskHandler(job, api_client, handler, save_failed);
  } catch (const std::exception& e) {
    done = errors::Fail(errors::New(e.what()));
  }
  if (done) {
    logger::Debugf("执行任务 [%s] 成功", job.BpmnProcessId);
    return;
  }
  const std::string& message = done.error().Message();
  logger::Errorf("流程 [%s] %s", job.BpmnProcessId, message);
  // The text goes in as the argument of "%s", so a "%" in it reaches the engine
  // as written.
  // A failed save may still be completing in the platform (the client gave up
  // waiting, the platform did not): the job is held back so that its next
  // lookup finds that task instead of saving a second one.
  const std::chrono::milliseconds back_off =
      save_failed ? save_retry_back_off : std::chrono::milliseconds(0);
  auto failed = zeebe::FailJobAfter(client, job, back_off, "%s", message);
  if (!failed) {
    logger::Errorf("流程 [%s] 失败请求错误: %s", job.BpmnProcessId, failed.error().Message());
  }
}

}  // namespace fennick::flow
