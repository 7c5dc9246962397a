// The user fill-in worker: subscribes one job worker to the configured job type
// and turns every activated job into a pending "fillin" flow task, which a
// person later fills in. The worker never completes a job itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "service/errors/errors.h"
#include "service/flow/platform.h"
#include "service/init/redisdb/client.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/job.h"
#include "service/util/json/value.h"

namespace fennick::bll {

// The flow-task record of `job`: "id" (the job key as decimal text), "jobKey",
// "elementId", "bpmnProcessId", "process" ("START"), "variables" (`variables`,
// the job's variables decoded, numbers as doubles), "processinstancekey", "type"
// ("fillin"), "createTime" (`now` as UTC+8 wall-clock time, "YYYY-MM-DD
// hh:mm:ss") and "value" (`data`). Job keys are kept as 64-bit integers so that
// they are written exactly. Fails with "转换数据格式非对象" when `data` is not a
// JSON object.
errors::Result<json::Object> NewFillinRecord(const zeebe::Job& job, json::Value data,
                                             json::Value variables,
                                             std::chrono::system_clock::time_point now);

class UserFillin {
 public:
  std::shared_ptr<zeebe::Client> ZbcClient;
  // Held for the service; the worker itself does not use it.
  std::shared_ptr<redisdb::Client> RedisClient;
  // What the jobs ask of the platform (the service: flow::ApiPlatform over its
  // API client).
  std::shared_ptr<flow::Platform> Platform;
  // The clock of "createTime"; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> Now;
  // How long the engine holds back a job whose save failed before handing it
  // out again (the platform's request time limit, so that a save it is still
  // completing is found by the next lookup).
  std::chrono::milliseconds SaveRetryBackOff{0};
  // How long the engine holds back a job that failed because Redis or the
  // platform was unavailable (zeebe.dependencyRetryBackOff); zero: not at all.
  std::chrono::milliseconds DependencyRetryBackOff{0};

  // Opens the job worker for `flow_type_name` (the configured FlowTypeName) and
  // returns its clean-up, which stops activating jobs and waits until the jobs in
  // hand are finished. Never fails. The worker keeps its own copy of the clients,
  // so this object may go before the clean-up runs.
  std::function<void()> Start(const std::string& flow_type_name) const;

  // The job handler: runs the flow task pipeline for `job` with the fill-in
  // record builder. Failures end as a failed job; nothing is returned.
  void handleJob(zeebe::JobClient& client, const zeebe::Job& job) const;
};

}  // namespace fennick::bll
