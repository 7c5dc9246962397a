/*
 * Turns workflow jobs into fill-in records. Start opens a worker whose callback runs handleJob;
 * handleJob gives flow::FlowTask a builder, and the builder calls NewFillinRecord with the data
 * and variables the pipeline passes to it. Platform must be set before jobs arrive, and the worker
 * is closed by calling the function that Start returns.
 */
#include "internal/app/bll/user_fillin.h"

#include <cstdint>
#include <string>
#include <utility>

#include "service/flow/flow.h"
#include "service/util/json/json.h"
#include "service/util/timex/timex.h"

namespace fennick::bll {

errors::Result<json::Object> NewFillinRecord(const zeebe::Job& job, json::Value data,
                                             json::Value variables,
                                             std::chrono::system_clock::time_point now) {
  if (!data.is_object()) return errors::Fail(errors::New("转换数据格式非对象"));
  json::Object record;
  record["id"] = std::to_string(job.Key);
  record["jobKey"] = static_cast<std::int64_t>(job.Key);
  record["elementId"] = job.ElementId;
  record["bpmnProcessId"] = job.BpmnProcessId;
  record["process"] = "START";
  // Variables that are neither an object nor raw JSON, such as null, are stored as {}, so they do
  // not fail the record as bad data does.
  const bool placeable = variables.is_object() || json::IsRawJSON(variables);
  record["variables"] = placeable ? std::move(variables) : json::Value::object();
  record["processinstancekey"] = static_cast<std::int64_t>(job.ProcessInstanceKey);
  record["type"] = std::string(flow::kHandlerTypeFillin);
  record["createTime"] = timex::FormatDateTime(timex::GetLocalTimeNow(now));
  record["value"] = std::move(data);
  return record;
}

std::function<void()> UserFillin::Start(const std::string& flow_type_name) const {
  // Without a client the clean-up does nothing but can still be called, so callers need no check.
  if (!ZbcClient) return [] {};
  // The handler keeps only what jobs use (the platform and the clock): holding
  // the workflow client as well would let a client that keeps its workers'
  // handlers keep itself alive.
  UserFillin handling;
  handling.Platform = Platform;
  handling.Now = Now;
  handling.SaveRetryBackOff = SaveRetryBackOff;
  handling.DependencyRetryBackOff = DependencyRetryBackOff;
  std::shared_ptr<zeebe::JobWorker> worker = ZbcClient->OpenFiberJobWorker(
      flow_type_name,
      [handling = std::move(handling)](zeebe::JobClient& client, const zeebe::Job& job) {
        handling.handleJob(client, job);
      });
  return [worker] {
    if (!worker) return;
    worker->Close();
    worker->AwaitClose();
  };
}

void UserFillin::handleJob(zeebe::JobClient& client, const zeebe::Job& job) const {
  // Captures this object and the job by reference, so it must not be used after handleJob returns.
  // The clock is read when the record is built, not when the job arrives.
  const flow::Handler builder = [this, &job](const std::string&, json::Value data,
                                             json::Value variables) {
    return NewFillinRecord(job, std::move(data), std::move(variables),
                           Now ? Now() : std::chrono::system_clock::now());
  };
  flow::FlowTask(client, job, *Platform, builder,
                 {.save = SaveRetryBackOff, .dependency = DependencyRetryBackOff});
}

}  // namespace fennick::bll
