// The job pipeline with a gmock platform and a fake job client that records
// the fail commands the engine would receive.
#include "service/flow/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/api/deadline.h"
#include "service/logger/logger.h"
#include "service/metrics/recorder.h"
#include "service/util/json/json.h"
#include "tests/support/flow/mock_platform.h"
#include "tests/support/log/captured_log.h"
#include "tests/support/metrics/scrape.h"
#include "tests/support/zeebe/fake_client.h"

namespace fennick::flow {
namespace {

using ::testing::_;
using ::testing::Eq;
using ::testing::Invoke;
using ::testing::Pointee;
using ::testing::Return;
using ::testing::StrictMock;
using testsupport::CapturedLog;
using testsupport::FakeJobClient;

zeebe::Job makeJob(std::string headers, std::string variables) {
  zeebe::Job job;
  job.Key = 7;
  job.Retries = 3;
  job.BpmnProcessId = "proc";
  job.ElementId = "fill";
  job.CustomHeaders = std::move(headers);
  job.Variables = std::move(variables);
  return job;
}

// One answer of the existence lookup.
struct Lookup {
  int status = 404;
  std::optional<std::string> error;
  json::Value body;  // decoded into the record when not discarded
};

const json::Value kNoBody = json::Value(json::Value::value_t::discarded);

class FlowTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<CapturedLog>();
    logger::SetOutput(log_);
    logger::SetFormatter("json");
    logger::SetLevel(static_cast<std::uint32_t>(logger::Level::kDebug));
    handler_ = [this](const std::string& project_id, json::Value data,
                      json::Value variables) -> errors::Result<json::Object> {
      handled_project_ = project_id;
      handled_data_ = data;
      handled_variables_ = std::move(variables);
      if (handler_error_) return errors::Fail(errors::New(*handler_error_));
      return json::Object{{"id", "7"}, {"value", data}};
    };
  }
  void TearDown() override {
    logger::SetOutput(logger::StandardError());
    logger::SetFormatter("text");
    logger::SetLevel(static_cast<std::uint32_t>(logger::Level::kInfo));
  }

  // The lookup answers with `lookup`.
  void expectLookup(const Lookup& lookup, const std::string& project = "p1") {
    EXPECT_CALL(platform_, FindFlowTaskById(Eq(project), Eq("7"), _))
        .WillOnce(Invoke([lookup](std::string_view, std::string_view, json::Value* result) {
          if (!lookup.body.is_discarded()) *result = lookup.body;
          TaskLookup answer{lookup.status, std::nullopt};
          if (lookup.error) answer.error = errors::New(*lookup.error);
          return answer;
        }));
  }
  void expectSave(std::optional<std::string> error = std::nullopt) {
    EXPECT_CALL(platform_, SaveFlowTask(Eq("p1"), _))
        .WillOnce(Invoke([this, error](std::string_view, const json::Value& task) {
          saved_ = task;
          if (error) return errors::Status(errors::Fail(errors::New(*error)));
          return errors::Ok();
        }));
  }
  void run(const zeebe::Job& job) {
    FlowTask(jobs_, job, platform_, handler_, {.save = kSaveBackOff});
  }
  static constexpr std::chrono::milliseconds kSaveBackOff{30000};

  StrictMock<MockPlatform> platform_;
  FakeJobClient jobs_;
  std::shared_ptr<CapturedLog> log_;
  Handler handler_;
  std::optional<std::string> handler_error_;
  std::optional<std::string> handled_project_;
  json::Value handled_data_;
  json::Value handled_variables_;
  std::optional<json::Value> saved_;
};

constexpr char kHeaders[] = R"({"config":"{\"a\":\"${a}\",\"n\":[1,\"x${s}\"]}"})";
constexpr char kVariables[] = R"({"#project":"p1","a":5,"s":"y"})";

TEST_F(FlowTaskTest, SavesTheHandlersRecordBuiltFromTheConvertedConfiguration) {
  expectLookup({404, "not found", kNoBody});
  expectSave();
  // The variables out of order, spaced, with a duplicate: the builder gets
  // them in the codec's form, as text to place in the record.
  run(makeJob(kHeaders, R"({"s" : "y", "a":4, "#project":"p1", "a":5.0})"));

  EXPECT_TRUE(jobs_.commands.empty());
  EXPECT_EQ(handled_project_, "p1");
  EXPECT_EQ(handled_data_, json::Value::parse(R"({"a":5,"n":[1,"xy"]})"));
  EXPECT_TRUE(json::IsRawJSON(handled_variables_));
  EXPECT_EQ(json::Marshal(handled_variables_).value(), kVariables)
      << "the builder gets the variables the pipeline read";
  ASSERT_TRUE(saved_);
  EXPECT_EQ(*saved_, json::Value::parse(R"({"id":"7","value":{"a":5,"n":[1,"xy"]}})"));
  EXPECT_THAT(log_->Messages("debug"), ::testing::Contains("执行任务 [proc] 成功"));
  EXPECT_THAT(log_->Messages("error"), ::testing::IsEmpty());
}

// Which lookup answers mean "a task exists" and which mean "create it".
TEST_F(FlowTaskTest, LookupAnswersDecideWhetherTheTaskIsCreated) {
  struct Case {
    const char* name;
    Lookup lookup;
    bool created;
  };
  const Case cases[] = {
      {"404 with a message", {404, R"({"code":404,"message":"资源不存在"})", kNoBody}, true},
      {"404 without error", {404, std::nullopt, kNoBody}, true},
      {"200 empty object", {200, std::nullopt, json::Value::object()}, true},
      {"200 null", {200, std::nullopt, json::Value()}, true},
      {"200 without a JSON body", {200, std::nullopt, kNoBody}, true},
      {"201", {201, std::nullopt, kNoBody}, true},
      {"204", {204, std::nullopt, kNoBody}, true},
      {"200 one member", {200, std::nullopt, json::Value{{"id", "7"}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    saved_.reset();
    expectLookup(c.lookup);
    if (c.created) expectSave();
    run(makeJob(kHeaders, kVariables));
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
    EXPECT_TRUE(jobs_.commands.empty());
    EXPECT_EQ(saved_.has_value(), c.created);
  }
}

TEST_F(FlowTaskTest, ExistingTaskEndsTheJobBeforeTheConfigurationIsRead) {
  // A re-activated job whose configuration is broken or empty is still left alone
  // once its task exists.
  for (const char* headers : {R"({"config":"{broken"})", R"({"config":""})"}) {
    SCOPED_TRACE(headers);
    expectLookup({200, std::nullopt, json::Value{{"id", "7"}}});
    run(makeJob(headers, kVariables));
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
    EXPECT_TRUE(jobs_.commands.empty());
    EXPECT_FALSE(handled_project_);
  }
  EXPECT_THAT(log_->Messages("debug"), ::testing::Contains("流程jobKey [7] 存在"));
}

// Every failure row: the job is failed once, with retries - 1 and exactly the
// error text.
TEST_F(FlowTaskTest, FailuresFailTheJobWithTheirMessage) {
  enum Reach { kNone, kLookup, kSave };
  struct Case {
    const char* name;
    std::string headers;
    std::string variables;
    Reach reach;
    Lookup lookup;
    std::optional<std::string> handler_error;
    std::optional<std::string> save_error;
    std::string message;  // exact, or the prefix when `prefix_only`
    bool prefix_only = false;
  };
  const Lookup absent{404, "missing", kNoBody};
  const Case cases[] = {
      {"headers {}", "{}", kVariables, kNone, {}, {}, {}, "未找到配置字段"},
      {"headers null", "null", kVariables, kNone, {}, {}, {}, "未找到配置字段"},
      {"headers not JSON", "{", kVariables, kNone, {}, {}, {}, "获取header错误: ", true},
      {"headers an array", "[1]", kVariables, kNone, {}, {}, {}, "获取header错误: ", true},
      {"header not a text",
       R"({"config":{"a":1}})",
       kVariables,
       kNone,
       {},
       {},
       {},
       "获取header错误: ",
       true},
      {"variables not an object", kHeaders, "[1]", kNone, {}, {}, {}, "获取变量错误: ", true},
      {"variables not JSON", kHeaders, "{", kNone, {}, {}, {}, "获取变量错误: ", true},
      {"variables null", kHeaders, "null", kNone, {}, {}, {}, "未找到项目ID"},
      {"no #project", kHeaders, R"({"a":5})", kNone, {}, {}, {}, "未找到项目ID"},
      {"lookup 500",
       kHeaders,
       kVariables,
       kLookup,
       {500, "upstream broke", kNoBody},
       {},
       {},
       "根据jobKey查询任务错误: upstream broke"},
      {"lookup reply unreadable",
       kHeaders,
       kVariables,
       kLookup,
       {200, "json: cannot unmarshal array into a flow task record", kNoBody},
       {},
       {},
       "根据jobKey查询任务错误: json: cannot unmarshal array into a flow task record"},
      {"lookup without token",
       kHeaders,
       kVariables,
       kLookup,
       {400, "redis: nil", kNoBody},
       {},
       {},
       "根据jobKey查询任务错误: redis: nil"},
      {"config empty text",
       R"({"config":""})",
       kVariables,
       kLookup,
       absent,
       {},
       {},
       "转换配置信息错误: ",
       true},
      {"config broken",
       R"({"config":"{\"a\":"})",
       kVariables,
       kLookup,
       absent,
       {},
       {},
       "转换配置信息错误: ",
       true},
      {"missing template variable",
       R"({"config":"{\"a\":\"${nope}\"}"})",
       kVariables,
       kLookup,
       absent,
       {},
       {},
       "变量替换错误: 替换变量数据错误: 执行运算的变量不存在"},
      {"handler refuses",
       kHeaders,
       kVariables,
       kLookup,
       absent,
       "转换数据格式非对象",
       {},
       "handler错误: 转换数据格式非对象"},
      {"save refused",
       kHeaders,
       kVariables,
       kSave,
       absent,
       {},
       R"({"code":500,"message":"服务器发生错误"})",
       R"(保存任务错误: {"code":500,"message":"服务器发生错误"})"},
      // A percent sign in an error text is not a format directive.
      {"percent in the text",
       kHeaders,
       kVariables,
       kSave,
       absent,
       {},
       "disk 100% full %d %s",
       "保存任务错误: disk 100% full %d %s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_.commands.clear();
    handler_error_ = c.handler_error;
    if (c.reach != kNone) expectLookup(c.lookup);
    if (c.reach == kSave) expectSave(c.save_error);
    run(makeJob(c.headers, c.variables));
    ::testing::Mock::VerifyAndClearExpectations(&platform_);

    ASSERT_EQ(jobs_.commands.size(), 1u);
    EXPECT_EQ(jobs_.commands[0].key, 7);
    EXPECT_EQ(jobs_.commands[0].retries, 2);
    // Only a failed save holds the job back: its task may still be being stored.
    EXPECT_EQ(jobs_.commands[0].back_off,
              c.reach == kSave ? kSaveBackOff : std::chrono::milliseconds(0));
    if (c.prefix_only) {
      EXPECT_THAT(jobs_.commands[0].message, ::testing::StartsWith(c.message));
      EXPECT_GT(jobs_.commands[0].message.size(), c.message.size());
    } else {
      EXPECT_EQ(jobs_.commands[0].message, c.message);
    }
    EXPECT_THAT(log_->Messages("error"),
                ::testing::Contains("流程 [proc] " + jobs_.commands[0].message));
    // The metrics name the step from this message.
    EXPECT_NE(metrics::StepOf(jobs_.commands[0].message), "other");
  }
}

// How long the engine is asked to hold a failed job back, by cause: only a
// dependency that was unavailable (as the API client and the token lookup mark
// it) earns the dependency back-off; a failed save keeps its own, the larger of
// the two when both apply; failures caused by the job's own data get none.
TEST_F(FlowTaskTest, RetryBackOffFollowsTheCauseOfTheFailure) {
  using std::chrono::milliseconds;
  enum Step { kNone, kLookup, kExtra, kSave };
  struct Case {
    const char* name;
    std::string headers;
    std::string variables;
    Step reach;
    // The failing step's error; ignored for kNone.
    std::function<errors::Error()> error;
    milliseconds dependency;
    milliseconds want;
  };
  const milliseconds kDep{5000};
  const auto down = [] { return errors::New("GET \"x\": Connection refused").AsUnavailable(); };
  const auto refused = [] { return errors::New("bad request"); };
  // A template that only an extra lookup (a node record) can answer.
  const std::string extra_headers = R"({"config":"{\"a\":\"${#$node.name}\"}"})";
  const std::string extra_variables =
      R"({"#project":"p1","#$node":{"id":"n1","_tableName":"node"}})";
  const Case cases[] = {
      {"lookup without reply", kHeaders, kVariables, kLookup, down, kDep, kDep},
      {"lookup 503", kHeaders, kVariables, kLookup,
       [] { return errors::New("busy").AsUnavailable(); }, kDep, kDep},
      {"Redis failing in the token lookup", kHeaders, kVariables, kLookup,
       [] { return errors::New("token查询错误: dial tcp: connection refused").AsUnavailable(); },
       kDep, kDep},
      {"lookup 403", kHeaders, kVariables, kLookup, refused, kDep, milliseconds(0)},
      {"no token for the project", kHeaders, kVariables, kLookup, errors::RedisNil, kDep,
       milliseconds(0)},
      {"back-off off", kHeaders, kVariables, kLookup, down, milliseconds(0), milliseconds(0)},
      {"extra lookup without reply", extra_headers, extra_variables, kExtra, down, kDep, kDep},
      {"extra lookup refused", extra_headers, extra_variables, kExtra, refused, kDep,
       milliseconds(0)},
      {"save without reply, shorter dependency back-off", kHeaders, kVariables, kSave, down, kDep,
       kSaveBackOff},
      {"save without reply, longer dependency back-off", kHeaders, kVariables, kSave, down,
       milliseconds(45000), milliseconds(45000)},
      {"save refused", kHeaders, kVariables, kSave, refused, kDep, kSaveBackOff},
      {"headers broken", "{", kVariables, kNone, nullptr, kDep, milliseconds(0)},
      {"no config", "{}", kVariables, kNone, nullptr, kDep, milliseconds(0)},
      {"variables broken", kHeaders, "[", kNone, nullptr, kDep, milliseconds(0)},
      {"no project", kHeaders, R"({"a":5,"s":"y"})", kNone, nullptr, kDep, milliseconds(0)},
      {"config broken", R"({"config":"{\"a\":"})", kVariables, kLookup, nullptr, kDep,
       milliseconds(0)},
      {"missing template variable", R"({"config":"{\"a\":\"${nope}\"}"})", kVariables, kLookup,
       nullptr, kDep, milliseconds(0)},
      {"handler refuses", kHeaders, kVariables, kSave, nullptr, kDep, milliseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_.commands.clear();
    handler_error_.reset();
    if (c.reach == kLookup && c.error) {
      const errors::Error error = c.error();
      EXPECT_CALL(platform_, FindFlowTaskById(_, Eq("7"), _))
          .WillOnce(Return(TaskLookup{400, error}));
    } else if (c.reach != kNone) {
      expectLookup({404, "missing", kNoBody});
    }
    if (c.reach == kExtra) {
      const errors::Error error = c.error();
      EXPECT_CALL(platform_, FindAssetById(_, Eq("n1"), _))
          .WillOnce(Return(errors::Status(errors::Fail(error))));
    }
    if (c.reach == kSave && c.error) {
      const errors::Error error = c.error();
      EXPECT_CALL(platform_, SaveFlowTask(_, _))
          .WillOnce(Return(errors::Status(errors::Fail(error))));
    } else if (c.reach == kSave) {
      handler_error_ = "转换数据格式非对象";
    }
    FlowTask(jobs_, makeJob(c.headers, c.variables), platform_, handler_,
             {.save = kSaveBackOff, .dependency = c.dependency});
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
    ASSERT_EQ(jobs_.commands.size(), 1u);
    EXPECT_EQ(jobs_.commands[0].retries, 2);
    EXPECT_EQ(jobs_.commands[0].back_off, c.want) << jobs_.commands[0].message;
  }
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A job received `age_ms` ago whose deadline is `left_ms` from now: the engine
// gave it age + left, so its margin is a tenth of that (at most 10 s).
zeebe::Job jobWithDeadline(std::int64_t age_ms, std::int64_t left_ms) {
  zeebe::Job job = makeJob(kHeaders, kVariables);
  const std::int64_t now = nowMillis();
  job.ReceivedAt = now - age_ms;
  job.Deadline = now + left_ms;
  return job;
}

// A job whose time is up is left to the engine: no request, no FailJob, one
// warning naming its key.
TEST_F(FlowTaskTest, JobPastItsDeadlineIsLeftAlone) {
  struct Case {
    const char* name;
    std::int64_t age_ms;
    std::int64_t left_ms;
  };
  const Case cases[] = {
      {"deadline passed", 300000, -1000},
      {"inside the 10 s margin of a 5-minute job", 295000, 5000},
      {"inside the tenth of a 4-second job", 3700, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run(jobWithDeadline(c.age_ms, c.left_ms));  // the strict mock refuses any request
    EXPECT_TRUE(jobs_.commands.empty());
  }
  const std::string line = "流程 [proc] jobKey [7] 已过处理期限, 留给引擎重新分配";
  EXPECT_THAT(log_->Messages("warning"), ::testing::ElementsAre(line, line, line));
}

// The platform requests of a job run under its deadline less the margin; a job
// without a deadline runs without one.
TEST_F(FlowTaskTest, RequestsRunUnderTheJobsDeadline) {
  std::optional<std::chrono::steady_clock::time_point> seen;
  // The task exists, so the lookup is the job's only request.
  auto remember = [&seen](std::string_view, std::string_view, json::Value* result) {
    seen = api::CurrentDeadline();
    *result = json::Value{{"id", "7"}};
    return TaskLookup{200, std::nullopt};
  };
  // Given 100 s and received 40 s ago: the margin is 10 s, so the work must
  // end about 50 s from now.
  EXPECT_CALL(platform_, FindFlowTaskById(_, _, _)).WillOnce(Invoke(remember));
  const auto before = std::chrono::steady_clock::now();
  run(jobWithDeadline(40000, 60000));
  ASSERT_TRUE(seen);
  EXPECT_GT(*seen, before + std::chrono::seconds(45));
  EXPECT_LT(*seen, before + std::chrono::seconds(51));
  EXPECT_FALSE(api::CurrentDeadline()) << "the deadline ends with the job";

  seen.reset();
  EXPECT_CALL(platform_, FindFlowTaskById(_, _, _)).WillOnce(Invoke(remember));
  run(makeJob(kHeaders, kVariables));
  EXPECT_FALSE(seen) << "no deadline for a job without one";
  EXPECT_TRUE(jobs_.commands.empty());
}

// A failure that comes back after the job's time is up is not sent to the
// engine: the job may already be in another worker's hands.
TEST_F(FlowTaskTest, FailureAfterTheDeadlineIsNotSent) {
  // Given 4 s, 3.4 s of them gone: the work must end 200 ms from now.
  EXPECT_CALL(platform_, FindFlowTaskById(_, _, _))
      .WillOnce(Invoke([](std::string_view, std::string_view, json::Value*) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return TaskLookup{400, errors::New("timed out")};
      }));
  run(jobWithDeadline(3400, 600));
  EXPECT_TRUE(jobs_.commands.empty());
  EXPECT_THAT(log_->Messages("warning"),
              ::testing::ElementsAre("流程 [proc] jobKey [7] 已过处理期限, 留给引擎重新分配: "
                                     "根据jobKey查询任务错误: timed out"));
  EXPECT_THAT(log_->Messages("error"), ::testing::IsEmpty());

  // The same failure well before the deadline fails the job as usual.
  EXPECT_CALL(platform_, FindFlowTaskById(_, _, _))
      .WillOnce(Return(TaskLookup{400, errors::New("timed out")}));
  run(jobWithDeadline(1000, 60000));
  ASSERT_EQ(jobs_.commands.size(), 1u);
  EXPECT_EQ(jobs_.commands[0].message, "根据jobKey查询任务错误: timed out");
}

TEST_F(FlowTaskTest, RequestsAreForTheTextFormOfProject) {
  struct Case {
    const char* project;
    std::string sent;
  };
  const Case cases[] = {
      {"12", "12"}, {"1.5", "1.5"}, {"\"p-9\"", "p-9"}, {"null", ""}, {"\"\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project);
    expectLookup({200, std::nullopt, json::Value{{"id", "7"}}}, c.sent);
    run(makeJob(kHeaders, std::string(R"({"#project":)") + c.project + "}"));
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
    EXPECT_TRUE(jobs_.commands.empty());
  }
}

TEST_F(FlowTaskTest, ConfigurationWithoutTemplatesReachesTheHandlerUnchanged) {
  expectLookup({404, std::nullopt, kNoBody});
  expectSave();
  run(makeJob(R"({"config":"{\"form\":[{\"k\":\"v\",\"n\":1.5,\"b\":true,\"z\":null}]}"})",
              kVariables));
  EXPECT_TRUE(jobs_.commands.empty());
  EXPECT_EQ(handled_data_, json::Value::parse(R"({"form":[{"k":"v","n":1.5,"b":true,"z":null}]})"));
}

TEST_F(FlowTaskTest, ThrowingHandlerFailsTheJobInsteadOfTheThread) {
  handler_ = [](const std::string&, json::Value, json::Value) -> errors::Result<json::Object> {
    throw std::runtime_error("out of cheese");
  };
  expectLookup({404, std::nullopt, kNoBody});
  run(makeJob(kHeaders, kVariables));
  ASSERT_EQ(jobs_.commands.size(), 1u);
  EXPECT_EQ(jobs_.commands[0].message, "out of cheese");
}

// A platform answer of megabytes, or not UTF-8, becomes a bounded valid text,
// the same in the log line and in the FailJob command.
TEST_F(FlowTaskTest, ErrorTextIsBoundedAndValidInTheLogAndTheCommand) {
  expectLookup({404, std::nullopt, kNoBody});
  expectSave(std::string(1 << 20, 'x') + "\xff");
  run(makeJob(kHeaders, kVariables));
  ASSERT_EQ(jobs_.commands.size(), 1u);
  const std::string& sent = jobs_.commands[0].message;
  EXPECT_LE(sent.size(), zeebe::kMaxErrorMessageBytes);
  EXPECT_THAT(sent, ::testing::StartsWith("保存任务错误: xxx"));
  EXPECT_THAT(log_->Messages("error"), ::testing::ElementsAre("流程 [proc] " + sent));

  jobs_.commands.clear();
  expectLookup({404, std::nullopt, kNoBody});
  expectSave("bad \xff\xfe byte");
  run(makeJob(kHeaders, kVariables));
  ASSERT_EQ(jobs_.commands.size(), 1u);
  EXPECT_EQ(jobs_.commands[0].message, "保存任务错误: bad \uFFFD\uFFFD byte");
}

TEST_F(FlowTaskTest, RefusedFailCommandIsLogged) {
  jobs_.refuse = "gateway gone";
  run(makeJob("{}", kVariables));
  ASSERT_EQ(jobs_.commands.size(), 1u);
  EXPECT_THAT(log_->Messages("error"),
              ::testing::Contains("流程 [proc] 失败请求错误: fail job 7: gateway gone"));
}

// Every line of a job of a tenant names the tenant; a job of none has no such
// field, so its lines stay as they were.
TEST_F(FlowTaskTest, LinesOfATenantsJobNameTheTenant) {
  zeebe::Job job = makeJob("{}", kVariables);
  job.TenantId = "tenant-a";
  run(job);
  run(makeJob("{}", kVariables));
  const auto lines = log_->lines();
  ASSERT_EQ(lines.size(), 2u);
  const json::Value tenant_line = json::Value::parse(lines[0]);
  const json::Value plain_line = json::Value::parse(lines[1]);
  EXPECT_EQ(tenant_line.value("tenantId", ""), "tenant-a");
  EXPECT_EQ(tenant_line["msg"], "流程 [proc] 未找到配置字段");
  EXPECT_FALSE(plain_line.contains("tenantId"));
  EXPECT_EQ(plain_line["msg"], tenant_line["msg"]);
}

// Each way a job ends reaches the metrics once; a failure by its step and with
// the FailJob's result.
TEST_F(FlowTaskTest, OutcomesAreCountedWhileMetricsAreOn) {
  const Lookup absent{404, "missing", kNoBody};
  metrics::Recorder& recorder = metrics::Install(std::make_unique<metrics::Recorder>("test"));
  expectLookup(absent);
  expectSave();
  run(makeJob(kHeaders, kVariables));
  expectLookup({200, std::nullopt, json::Value{{"id", "7"}}});
  run(makeJob(kHeaders, kVariables));
  expectLookup(absent);
  expectSave("boom");
  run(makeJob(kHeaders, kVariables));
  jobs_.refuse = "gateway gone";
  run(makeJob("{}", kVariables));
  run(jobWithDeadline(300000, -1000));
  metrics::Uninstall();
  run(makeJob("{}", kVariables));  // off again: not counted

  const std::string text = prometheus::TextSerializer().Serialize(recorder.registry()->Collect());
  const std::pair<std::string, double> want[] = {
      {R"(fennick_jobs_finished_total{outcome="saved"})", 1},
      {R"(fennick_jobs_finished_total{outcome="exists"})", 1},
      {R"(fennick_jobs_finished_total{outcome="left_alone"})", 1},
      {R"(fennick_jobs_finished_total{outcome="failed",step="save"})", 1},
      {R"(fennick_jobs_finished_total{outcome="failed",step="config"})", 1},
      {R"(fennick_fail_job_requests_total{result="ok"})", 1},
      {R"(fennick_fail_job_requests_total{result="error"})", 1},
      // Only the deadline job carries its activation time.
      {R"(fennick_job_duration_seconds_count{outcome="left_alone"})", 1},
      {R"(fennick_job_duration_seconds_count{outcome="saved"})", 0},
  };
  for (const auto& [series, value] : want) {
    EXPECT_EQ(testsupport::Sample(text, series), value) << series << "\n" << text;
  }
}

}  // namespace
}  // namespace fennick::flow
