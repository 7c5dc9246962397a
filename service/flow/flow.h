// The flow task pipeline: turns one activated workflow job into one pending
// flow task in the platform, at most once per job key. The job is never
// completed here; a job whose task already exists is left alone, so that the
// engine handing it out again after its time-out creates no second task.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/flow/platform.h"
#include "service/init/zeebe/job.h"
#include "service/util/json/value.h"

namespace fennick::flow {

// The kind of a flow handler, stored in the task record's "type".
using HandlerType = std::string_view;
inline constexpr HandlerType kHandlerTypeFillin = "fillin";

// Builds the flow-task record (a JSON object) from the project id, the node
// configuration after variable substitution and the job's variables, handed
// over as the pipeline read them so that the builder need not read them again:
// their JSON text in the codec's form as a json::RawJSON value (an object;
// numbers as doubles), which the codec writes as it is. An error fails the job
// with "handler错误: <error>".
using Handler = std::function<errors::Result<json::Object>(
    const std::string& project_id, json::Value data, json::Value variables)>;

// How long the engine is asked to hold a failed job back before handing it out
// again; zero: not at all. When both apply, the longer one.
struct RetryBackOff {
  // After a failed save: the platform may still be storing the task.
  std::chrono::milliseconds save{0};
  // After a failure of kind errors::Kind::kUnavailable (Redis or the platform
  // could not serve the job), so that the job's retries are not spent during
  // an outage. Failures caused by the job's own data are not held back.
  std::chrono::milliseconds dependency{0};
};

// Runs the pipeline for `job`: reads the "config" header and the variables,
// looks the job key up as a flow task of the project named by "#project", and
// when there is none substitutes the configuration's templates, asks `handler`
// for the record and saves it. Any failure is logged and sent to the engine as a
// failed job (retries - 1) whose message is exactly the error text. When the
// save itself failed, the engine is asked to hold the job back for
// `back_off.save` (the platform may still be storing a task whose answer the
// client stopped waiting for; the next activation must find it rather than save
// the job twice); when a dependency was unavailable, for `back_off.dependency`. A job whose
// deadline (less a safety margin: a tenth of the time the engine gave it, at most 10 s) has passed
// is left alone entirely, before any request or after a failure, since the engine may already have
// handed it to another worker; until then every platform request of the job is
// limited to end by that point. Never throws; returns when the job has been
// handled.
void FlowTask(zeebe::JobClient& client, const zeebe::Job& job, Platform& platform,
              const Handler& handler, RetryBackOff back_off = {});

}  // namespace fennick::flow
