// One activated job through the whole fill-in pipeline, as the worker hands it
// over (input: the custom headers, a line "@@", the variables, "@@", the
// platform's answers; see support/fake_platform.h, whose "job" member may also
// set the job's "key", "retries", "bpmnProcessId", "elementId" and
// "processInstanceKey", and whose "failJob" text makes the fail-job command
// fail). After the job: it was failed at most once, with one retry fewer and a
// message of a known step; otherwise its task existed already or exactly one
// fill-in record for this job was saved; and no task was saved or failed past
// the existence check when the platform said the task exists.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/support/fake_platform.h"
#include "fuzz/support/input.h"
#include "internal/app/bll/user_fillin.h"
#include "service/init/zeebe/job.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"

namespace {

using fennick::fuzz::Check;
using fennick::fuzz::HasAnyPrefix;
namespace json = fennick::json;
namespace zeebe = fennick::zeebe;

// Log lines are laid out as in the service (debug level, so the header and
// variable dumps run too) and then dropped.
class DiscardOutput : public fennick::logger::Output {
 public:
  std::optional<std::string> Write(std::string_view) override { return std::nullopt; }
};

class RecordingJobClient : public zeebe::JobClient {
 public:
  explicit RecordingJobClient(std::optional<std::string> failure) : failure_(std::move(failure)) {}

  fennick::errors::Status SendFailJob(std::int64_t job_key, std::int32_t retries,
                                      const std::string& error_message, std::chrono::milliseconds,
                                      std::chrono::system_clock::time_point) override {
    ++calls;
    key = job_key;
    this->retries = retries;
    message = error_message;
    if (failure_) return fennick::errors::Fail(fennick::errors::New(*failure_));
    return fennick::errors::Ok();
  }

  int calls = 0;
  std::int64_t key = 0;
  std::int32_t retries = 0;
  std::string message;

 private:
  std::optional<std::string> failure_;
};

const json::Value& member(const json::Value& value, std::string_view name) {
  static const json::Value kNothing;
  if (!value.is_object()) return kNothing;
  auto it = value.find(name);
  return it == value.end() ? kNothing : *it;
}

template <typename Int>
Int integer(const json::Value& value, Int fallback) {
  if (!value.is_number()) return fallback;
  const double d = value.get<double>();
  // Only values that fit: converting anything else is undefined.
  if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return fallback;
  const auto wide = static_cast<std::int64_t>(d);
  if (wide < std::numeric_limits<Int>::min() || wide > std::numeric_limits<Int>::max()) {
    return fallback;
  }
  return static_cast<Int>(wide);
}

std::string text(const json::Value& value, std::string fallback) {
  return value.is_string() ? value.get<std::string>() : std::move(fallback);
}

// What the fake platform says about the task (its rule for "task").
bool taskExists(const json::Value& answers) {
  const json::Value& task = member(answers, "task");
  const json::Value& status = member(task, "status");
  const json::Value& body = member(task, "body");
  return status.is_number() && status.get<double>() >= 200 && status.get<double>() < 201 &&
         body.is_object() && !body.empty();
}

// The project id the pipeline must send: the text form of "#project".
std::string projectOf(std::string_view variables) {
  auto decoded = json::UnmarshalObject(variables);
  if (!decoded) return "";
  return fennick::jsonpath::Get(json::Value(std::move(*decoded)), "#project").String();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fennick::logger::SetOutput(std::make_shared<DiscardOutput>());
  fennick::logger::SetLevel(5);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fennick::fuzz::SplitInput(data, size, 3);
  auto parsed_answers = json::Unmarshal(parts[2]);
  const json::Value answers = parsed_answers ? std::move(*parsed_answers) : json::Value();
  const json::Value& job_answers = member(answers, "job");

  zeebe::Job job;
  job.Key = integer<std::int64_t>(member(job_answers, "key"), 2251799813685249);
  job.Type = "userFillin";
  job.ProcessInstanceKey = integer<std::int64_t>(member(job_answers, "processInstanceKey"), 7);
  job.BpmnProcessId = text(member(job_answers, "bpmnProcessId"), "fillin-process");
  job.ElementId = text(member(job_answers, "elementId"), "Activity_1");
  job.Retries = integer<std::int32_t>(member(job_answers, "retries"), 3);
  job.CustomHeaders = std::string(parts[0]);
  job.Variables = std::string(parts[1]);

  auto platform = std::make_shared<fennick::fuzz::FakePlatform>(answers);
  platform->ExpectProject(projectOf(job.Variables));
  const json::Value& fail_job_answer = member(answers, "failJob");
  RecordingJobClient job_client(fail_job_answer.is_string()
                                    ? std::optional(fail_job_answer.get<std::string>())
                                    : std::nullopt);

  fennick::bll::UserFillin worker;
  worker.Platform = platform;
  worker.Now = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1636081132));
  };
  worker.handleJob(job_client, job);

  Check(job_client.calls <= 1, "the job was failed more than once");
  const bool exists = taskExists(answers);
  if (job_client.calls == 1) {
    Check(job_client.key == job.Key, "another job was failed");
    Check(job_client.retries ==
              static_cast<std::int32_t>(static_cast<std::uint32_t>(job.Retries) - 1u),
          "the job was not failed with one retry fewer");
    const std::string& message = job_client.message;
    // Failures up to the existence check; the last is the variables' encoder.
    const bool before_lookup = HasAnyPrefix(message, {"获取header错误: ", "未找到配置字段",
                                                      "获取变量错误: ", "未找到项目ID", "json: "});
    Check(before_lookup ||
              HasAnyPrefix(message, {"根据jobKey查询任务错误: ", "转换配置信息错误: ",
                                     "变量替换错误: ", "handler错误: ", "保存任务错误: "}),
          "the job failed with a message of no step", message);
    Check(!exists || before_lookup, "a job whose task exists failed after the lookup", message);
    Check(platform->saves() == (message.starts_with("保存任务错误: ") ? 1 : 0),
          "a failed job saved a task");
    return 0;
  }

  if (exists) {
    Check(platform->saves() == 0, "a task was saved although it exists");
    return 0;
  }
  Check(platform->saves() == 1, "a job that did not fail saved no task");
  const json::Value& record = platform->saved();
  Check(record.is_object() && member(record, "id") == std::to_string(job.Key) &&
            member(record, "jobKey") == job.Key && member(record, "type") == "fillin" &&
            member(record, "process") == "START" && member(record, "value").is_object() &&
            member(record, "variables").is_object() &&
            member(record, "createTime") == "2021-11-05 10:58:52",
        "the saved record is not this job's fill-in task", json::Marshal(record).value_or(""));
  return 0;
}
