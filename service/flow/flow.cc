#include "service/flow/flow.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "service/api/deadline.h"
#include "service/flow/convert.h"
#include "service/flow/variables.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/fiber/fiber.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/strfmt/strfmt.h"
#include "service/util/utf8/utf8.h"

namespace fennick::flow {
namespace {

// A job's platform work must end this long before its deadline: a tenth of the
// time the engine gave the job, at most this much. Once the deadline passes the
// engine may hand the job to another worker, whose lookup must already see a
// save of ours; the margin gives a save that the client stopped waiting for
// time to land in the platform first.
constexpr std::chrono::milliseconds kMaxDeadlineMargin{10000};
// Farther deadlines are treated as this far away (a hostile value must not
// overflow the clock).
constexpr std::chrono::milliseconds kFarthestDeadline = std::chrono::hours(24 * 365);

using SteadyTime = std::chrono::steady_clock::time_point;

// The point by which the job's platform work must have ended, or none when the
// job carries no deadline.
std::optional<SteadyTime> workEnd(const zeebe::Job& job) {
  using std::chrono::milliseconds;
  if (job.Deadline <= 0) return std::nullopt;
  milliseconds margin = kMaxDeadlineMargin;
  if (job.ReceivedAt > 0 && job.Deadline > job.ReceivedAt) {
    margin = std::min(margin, milliseconds((job.Deadline - job.ReceivedAt) / 10));
  }
  const std::int64_t now =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const milliseconds left = job.Deadline <= now
                                ? milliseconds(0)
                                : std::min(milliseconds(job.Deadline - now), kFarthestDeadline);
  return std::chrono::steady_clock::now() + left - margin;
}

bool outOfTime(const std::optional<SteadyTime>& end) {
  return end && std::chrono::steady_clock::now() >= *end;
}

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
// is empty, {} or null. A lookup that could not read its answer fails, whatever
// the status: only a reply that was read may say "no task".
errors::Result<bool> taskExists(const TaskLookup& answer, const json::Value& record) {
  if (answer.status_code == 200 && !answer.error) return record.is_object() && !record.empty();
  if (answer.status_code != 404 && answer.error) {
    return errors::Fail(answer.error->Wrap("根据jobKey查询任务错误: %s"));
  }
  return false;
}

// The entry of one job's log lines: they name the job's tenant when it has one.
logger::Entry jobLog(const zeebe::Job& job) {
  if (job.TenantId.empty()) return logger::Entry({});
  return logger::Entry({{"tenantId", job.TenantId}});
}

// `save_failed` is set when the failure is the save itself.
errors::Status flowTaskHandler(const zeebe::Job& job, const logger::Entry& log, Platform& platform,
                               const Handler& handler, bool& save_failed) {
  const std::string job_key = std::to_string(job.Key);

  auto headers = decodeHeaders(job.CustomHeaders);
  if (!headers) return errors::Fail(headers.error().Wrap("获取header错误: %s"));
  auto config = headers->find("config");
  if (config == headers->end()) return errors::Fail(errors::New("未找到配置字段"));
  log.Debugf("流程 [%s] 头数据: %+v", job.BpmnProcessId, *headers);

  auto read = Variables::Read(job.Variables);
  if (!read) return errors::Fail(read.error().Wrap("获取变量错误: %s"));
  // Read once: every template, every lookup and the record builder use these
  // variables. Their members are in byte order and their numbers doubles, so
  // queries see the variables in the codec's own form (as if re-encoded), not
  // the job's text.
  const Variables& variables = *read;
  // Each long step of a large job lets the jobs beside it, and the replies
  // they wait for, go first.
  fiber::YieldIfLong();
  if (logger::Enabled(logger::Level::kDebug)) {
    log.Debugf("流程 [%s] 变量数据: %+v", job.BpmnProcessId, variables.document());
  }

  const auto project = variables.Get("#project");
  if (!project.Exists()) return errors::Fail(errors::New("未找到项目ID"));
  const std::string project_id = project.String();

  json::Value existing = json::Value::object();
  const TaskLookup answer = platform.FindFlowTaskById(project_id, job_key, &existing);
  auto exists = taskExists(answer, existing);
  if (!exists) return errors::Fail(exists.error());
  if (*exists) {
    log.Debugf("流程jobKey [%d] 存在", job.Key);
    metrics::JobFinished(metrics::Outcome::kExists, job.ReceivedAt);
    return errors::Ok();
  }

  auto parsed = json::Unmarshal(config->get_ref<const std::string&>());
  if (!parsed) return errors::Fail(parsed.error().Wrap("转换配置信息错误: %s"));

  fiber::YieldIfLong();
  auto converted = ConvertVariable(platform, variables, std::move(*parsed));
  if (!converted) return errors::Fail(converted.error().Wrap("变量替换错误: %s"));
  log.Debugf("处理后的数据: %+v", *converted);

  fiber::YieldIfLong();
  auto record = handler(project_id, std::move(*converted), std::move(*read).Release());
  if (!record) return errors::Fail(record.error().Wrap("handler错误: %s"));
  fiber::YieldIfLong();

  auto saved = platform.SaveFlowTask(project_id, json::Value(std::move(*record)));
  if (!saved) {
    save_failed = true;
    return errors::Fail(saved.error().Wrap("保存任务错误: %s"));
  }
  metrics::JobFinished(metrics::Outcome::kSaved, job.ReceivedAt);
  return errors::Ok();
}

}  // namespace

void FlowTask(zeebe::JobClient& client, const zeebe::Job& job, Platform& platform,
              const Handler& handler, RetryBackOff back_off) {
  // A job past its deadline belongs to the engine again: it has been, or will
  // be, handed to a worker, so it is left alone entirely. Even a FailJob could
  // count down the retries of an activation that another worker now holds.
  const logger::Entry log = jobLog(job);
  const std::optional<SteadyTime> end = workEnd(job);
  if (outOfTime(end)) {
    log.Warnf("流程 [%s] jobKey [%d] 已过处理期限, 留给引擎重新分配", job.BpmnProcessId, job.Key);
    metrics::JobFinished(metrics::Outcome::kLeftAlone, job.ReceivedAt);
    return;
  }
  errors::Status done;
  bool save_failed = false;
  {
    // Every platform request of the job ends by `end`, so no save is still in
    // flight when the engine hands the job out again.
    std::optional<api::DeadlineScope> deadline;
    if (end) deadline.emplace(*end);
    // A handler thread must survive whatever a library throws: the job is failed
    // like any other error and the worker goes on.
    try {
      done = flowTaskHandler(job, log, platform, handler, save_failed);
    } catch (const std::exception& e) {
      done = errors::Fail(errors::New(e.what()));
    }
  }
  if (done) {
    log.Debugf("执行任务 [%s] 成功", job.BpmnProcessId);
    return;
  }
  // Error texts may carry what the platform answered: megabytes, or bytes that
  // are not UTF-8. The log line and the engine get the same bounded, valid text.
  const std::string message = utf8::Sanitize(done.error().Message(), zeebe::kMaxErrorMessageBytes);
  if (outOfTime(end)) {
    log.Warnf("流程 [%s] jobKey [%d] 已过处理期限, 留给引擎重新分配: %s", job.BpmnProcessId,
              job.Key, message);
    metrics::JobFinished(metrics::Outcome::kLeftAlone, job.ReceivedAt);
    return;
  }
  log.Errorf("流程 [%s] %s", job.BpmnProcessId, message);
  // The text goes in as the argument of "%s", so a "%" in it reaches the engine
  // as written.
  // A failed save may still be completing in the platform (the client gave up
  // waiting, the platform did not): the job is held back so that its next
  // lookup finds that task instead of saving a second one. A job that failed
  // only because Redis or the platform was down is held back so that it does
  // not spend its retries while they are.
  std::chrono::milliseconds hold{0};
  if (save_failed) hold = back_off.save;
  if (done.error().IsUnavailable()) hold = std::max(hold, back_off.dependency);
  // The gateway call blocks; where jobs run as fibers the others go on meanwhile.
  errors::Status failed;
  fiber::Offload([&] { failed = zeebe::FailJobAfter(client, job, hold, "%s", message); });
  metrics::JobFailed(message, job.ReceivedAt, failed.has_value());
  if (!failed) {
    log.Errorf("流程 [%s] 失败请求错误: %s", job.BpmnProcessId, failed.error().Message());
  }
}

}  // namespace fennick::flow
