// The whole service from the outside: jobs handed out by the gateway simulator
// become flow tasks in the platform stub, or failed jobs with the exact message.

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "service/util/json/json.h"
#include "tests/support/process/process.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;

// The header carries the configuration as JSON text, not as a nested object, so the service has to
// parse it before it can replace anything.
Value headersWithConfig(const Value& config) { return Value{{"config", *json::Marshal(config)}}; }

// What the platform stub holds at the start. Records are keyed by id and repeat it as `_id`;
// system variables are a list and are told apart by `uid`. One of them is a number, so a test can
// see whether its type survives replacement.
Value seed() {
  return Value{
      {"users", {{"u1", {{"_id", "u1"}, {"name", "Bob Smith"}, {"dept", {{"name", "Ops"}}}}}}},
      {"nodes", {{"n1", {{"_id", "n1"}, {"name", "Pump 7"}}}}},
      {"models", {{"m1", {{"_id", "m1"}, {"name", "Pump model"}}}}},
      {"departments", {{"d1", {{"_id", "d1"}, {"name", "Maintenance"}}}}},
      {"systemVariables",
       Value::array({{{"uid", "limit"}, {"type", "number"}, {"value", 10}},
                     {{"uid", "site"}, {"type", "string"}, {"value", "North"}}})}};
}

// A job key of sixteen digits, beyond what a double holds exactly.
constexpr std::int64_t kKey = 2251799813685249;

// The `#$` entries hold just an id and a table name. Texts such as "Bob Smith" or "Pump 7" are in
// none of these variables, so a task that shows them proves the record was looked up in the seeded
// data.
Value fullVariables() {
  return Value{{"#project", kProject},
               {"name", "Alice"},
               {"count", 3},
               {"#$user", {{"id", "u1"}, {"_tableName", "user"}}},
               {"#$n", {{"id", "n1"}, {"_tableName", "node"}}},
               {"#$m", {{"id", "m1"}, {"_tableName", "model"}}},
               {"#$d", {{"id", "d1"}, {"_tableName", "department"}}}};
}

// A placeholder that fills the whole text keeps the type of its value, so "${count}" becomes the
// number 3. One with text around it is joined into a string: "at ${#$systemVariable.site} by
// ${name}" becomes "at North by Alice". "assetId" asks for `uid`, which the seeded node lacks; its
// `_id`, n1, is expected. "plain" has no placeholder and must pass through as it is.
Value fullConfig() {
  return Value{{"title", "Fill ${name}"},
               {"count", "${count}"},
               {"when", "${#$time}"},
               {"limit", "${#$systemVariable.limit}"},
               {"site", "at ${#$systemVariable.site} by ${name}"},
               {"owner", "${#$user.name}"},
               {"ownerDept", "${#$user.dept.name}"},
               {"asset", "${#$n.name}"},
               {"assetId", "${#$n.uid}"},
               {"model", "${#$m.name}"},
               {"department", "${#$d.name}"},
               {"fields", Value::array({"${name} signs", Value{{"n", "${count}"}}})},
               {"plain", 1.5}};
}

TEST(EndToEnd, JobBecomesTheExpectedFlowTask) {
  ServiceOptions options;
  options.seed = seed();
  options.jobs.push_back(MakeJob(kKey, headersWithConfig(fullConfig()), fullVariables(), "order"));
  auto run = ServiceRun::Start(options);
  ASSERT_NE(run, nullptr);

  // The first number is the failed jobs to wait for, the second the saved tasks.
  ASSERT_TRUE(run->WaitFor(0, 1, 20s)) << run->Log();
  auto tasks = run->platform().Tasks();
  ASSERT_TRUE(tasks.has_value());
  const std::string id = std::to_string(kKey);
  // The stub keys its tasks by the decimal text of the job key; the same text is the task's "id",
  // while "jobKey" stays a number.
  ASSERT_TRUE(tasks->contains(id)) << tasks->dump();
  const Value& task = (*tasks)[id];

  // Exactly the ten members, each of its JSON type.
  std::set<std::string> keys;
  for (const auto& [key, value] : task.items()) keys.insert(key);
  // Comparing whole sets makes an extra member fail the test just as a missing one does.
  EXPECT_EQ(keys, (std::set<std::string>{"id", "jobKey", "elementId", "bpmnProcessId", "process",
                                         "variables", "processinstancekey", "type", "createTime",
                                         "value"}));
  EXPECT_EQ(task["id"], id);
  // The type is checked first because get would also convert a floating-point number, and the
  // comparison below could then pass on a wrongly typed member.
  ASSERT_TRUE(task["jobKey"].is_number_integer());
  EXPECT_EQ(task["jobKey"].get<std::int64_t>(), kKey);
  EXPECT_EQ(task["elementId"], "fillin_1");
  EXPECT_EQ(task["bpmnProcessId"], "order");
  EXPECT_EQ(task["process"], "START");
  EXPECT_EQ(task["type"], "fillin");
  ASSERT_TRUE(task["processinstancekey"].is_number_integer());
  // The instance key differs from the job key by 1000, so a task that stored the job key in both
  // members would be caught.
  EXPECT_EQ(task["processinstancekey"].get<std::int64_t>(), kKey + 1000);
  EXPECT_TRUE(std::regex_match(task["createTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << task["createTime"];
  EXPECT_EQ(task["variables"]["name"], "Alice");
  EXPECT_EQ(task["variables"]["#project"], kProject);

  const Value& value = task["value"];
  EXPECT_EQ(value["title"], "Fill Alice");
  ASSERT_TRUE(value["count"].is_number());
  // Read as a double because 3 and 3.0 are equally good here; what matters is that the value is a
  // number and not the text "3".
  EXPECT_EQ(value["count"].get<double>(), 3);
  EXPECT_TRUE(std::regex_match(value["when"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << value["when"];
  ASSERT_TRUE(value["limit"].is_number()) << value["limit"];
  EXPECT_EQ(value["limit"].get<double>(), 10);
  EXPECT_EQ(value["site"], "at North by Alice");
  EXPECT_EQ(value["owner"], "Bob Smith");
  EXPECT_EQ(value["ownerDept"], "Ops");
  EXPECT_EQ(value["asset"], "Pump 7");
  EXPECT_EQ(value["assetId"], "n1");
  EXPECT_EQ(value["model"], "Pump model");
  EXPECT_EQ(value["department"], "Maintenance");
  EXPECT_EQ(value["fields"][0], "Alice signs");
  EXPECT_EQ(value["fields"][1]["n"].get<double>(), 3);
  EXPECT_EQ(value["plain"].get<double>(), 1.5);

  // Every platform call carried the project and its token.
  for (const Value& request : run->platform().Requests()) {
    // Paths under /_control are exempt. Any other recorded request without the header reads as an
    // empty text below and fails.
    if (request["path"].get<std::string>().starts_with("/_control")) continue;
    EXPECT_EQ(request["headers"].value("x-request-project", ""), kProject) << request.dump();
  }
  EXPECT_TRUE(run->FailJobs().empty());
  EXPECT_EQ(run->Terminate(), 0);
}

TEST(EndToEnd, ReactivatedJobCreatesNoSecondTask) {
  ServiceOptions options;
  options.seed = seed();
  // The simulator hands the job out again 1 s after each activation.
  options.sim_args = {"--job-timeout-ms", "1000"};
  options.jobs.push_back(MakeJob(41, headersWithConfig(Value{{"t", "${name}"}}),
                                 Value{{"#project", kProject}, {"name", "x"}}));
  auto run = ServiceRun::Start(options);
  ASSERT_NE(run, nullptr);

  ASSERT_TRUE(run->WaitFor(0, 1, 20s)) << run->Log();
  // Wait for at least two more activations of the same job.
  std::vector<Value> seen;
  // Activations are counted from the end records, which list the job keys handed out; one without
  // an array of jobs adds nothing. Three are needed: the first, which led to the save, and two
  // repeats. With a timeout of 1 s that takes about two seconds at least.
  const bool reactivated = run->sim().WaitForRecords(
      [](const std::vector<Value>& records) {
        int activations = 0;
        for (const Value& r : records) {
          if (r["event"] == "ActivateJobsEnd" && r["jobs"].is_array()) {
            for (const Value& key : r["jobs"]) activations += key.get<std::int64_t>() == 41;
          }
        }
        return activations >= 3;
      },
      20s, &seen);
  ASSERT_TRUE(reactivated) << run->Log();
  // Give the last activation time to reach the lookup.
  std::this_thread::sleep_for(500ms);
  // One save has to be read together with the three lookups below: they show that the repeats did
  // reach the platform and stopped there, rather than never having been worked on.
  EXPECT_EQ(run->Saves().size(), 1u);
  EXPECT_GE(run->platform().Requests("GET", "/flow/flowTask/41").size(), 3u);
  EXPECT_TRUE(run->FailJobs().empty());
  EXPECT_EQ(run->Terminate(), 0);
}

// Each case needs a key of its own, since the recorded failures are matched to their case by job
// key alone.
struct FailureCase {
  std::int64_t key;
  Value headers;
  Value variables;
  std::string message;  // exact, or a prefix when `prefix_only`
  bool prefix_only = false;
};

TEST(EndToEnd, EveryFailureEndsInOneFailedJobWithTheExactMessage) {
  const Value vars = Value{{"#project", kProject}, {"name", "x"}};
  const Value good = headersWithConfig(Value{{"t", "${name}"}});
  // Each row spoils one thing and leaves the rest good, so its message names the step that failed:
  // reading the configuration, finding the project, parsing, replacing, looking up, checking the
  // shape, or saving. Only row 103 is matched by prefix, because the parser's own words follow it.
  // Row 107 is valid JSON and its placeholder can be replaced, but the result is an array where an
  // object is required.
  const std::vector<FailureCase> cases = {
      {101, Value::object(), vars, "未找到配置字段"},
      {102, good, Value{{"name", "x"}}, "未找到项目ID"},
      {103, Value{{"config", "{not json"}}, vars, "转换配置信息错误: ", true},
      {104, headersWithConfig(Value{{"t", "${missing}"}}), vars,
       "变量替换错误: 替换变量数据错误: 执行运算的变量不存在"},
      {105, good, Value{{"#project", "unknown-project"}, {"name", "x"}},
       "根据jobKey查询任务错误: redis: nil"},
      {106, good, vars, "根据jobKey查询任务错误: lookup exploded"},
      {107, headersWithConfig(Value::array({"${name}"})), vars, "handler错误: 转换数据格式非对象"},
      {108, good, vars, "保存任务错误: save exploded"},
      {109, headersWithConfig(Value{{"t", "${#$user.phone}"}}),
       Value{{"#project", kProject}, {"#$user", {{"id", "u1"}, {"_tableName", "user"}}}},
       "变量替换错误: 替换变量数据错误: 查询数据库数据错误: 变量不存在"},
      // A percent sign in the error text reaches the engine unchanged.
      {110, good, vars, "根据jobKey查询任务错误: 50% done %s"},
  };
  ServiceOptions options;
  options.seed = seed();
  for (const auto& c : cases) options.jobs.push_back(MakeJob(c.key, c.headers, c.variables));
  // The body for job 106 has a space in front and a line break at the end, and the expected
  // message has neither: the service must trim the platform's text before passing it on.
  options.faults = {Value{{"path", "flow/flowTask/106"},
                          {"method", "GET"},
                          {"status", 500},
                          {"body", " lookup exploded\n"}},
                    Value{{"path", "flow/flowTask/110"},
                          {"method", "GET"},
                          {"status", 502},
                          {"body", "50% done %s"}},
                    // Only job 108 gets as far as saving, three times.
                    Value{{"path", "flow/flowTask"},
                          {"method", "POST"},
                          {"status", 500},
                          {"body", "save exploded"}}};
  auto run = ServiceRun::Start(options);
  ASSERT_NE(run, nullptr);

  // A failed job with retries left is handed out again at once, so every job
  // is failed three times (retries 2, 1, 0) before it raises an incident.
  ASSERT_TRUE(run->WaitFor(3 * cases.size(), 0, 30s)) << run->Log();
  // The wait above ends at the thirtieth failure. This pause gives a surplus one time to arrive,
  // so that the counts below can catch it.
  std::this_thread::sleep_for(300ms);
  const auto fails = run->FailJobs();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    std::vector<Value> mine;
    for (const Value& f : fails) {
      if (f["jobKey"].get<std::int64_t>() == c.key) mine.push_back(f);
    }
    ASSERT_EQ(mine.size(), 3u);
    for (std::size_t i = 0; i < mine.size(); ++i) {
      // The records are taken in the order they arrived: the first failure leaves 2 retries, the
      // second 1 and the third 0.
      EXPECT_EQ(mine[i]["retries"].get<int>(), 2 - static_cast<int>(i));
      const std::string message = mine[i]["errorMessage"];
      if (c.prefix_only) {
        EXPECT_TRUE(message.starts_with(c.message)) << message;
        // The prefix alone is not enough; some detail from the parser has to follow it.
        EXPECT_GT(message.size(), c.message.size());
      } else {
        EXPECT_EQ(message, c.message);
      }
    }
  }
  // Catches failures recorded for a key that is in none of the cases, which the loop above would
  // pass over.
  EXPECT_EQ(fails.size(), 3 * cases.size());
  auto tasks = run->platform().Tasks();
  ASSERT_TRUE(tasks.has_value());
  EXPECT_TRUE(tasks->empty()) << tasks->dump();
  // Each failure is logged at level error with the process id in front.
  const std::string log = run->Log();
  // "proc" is the process id of a job made without naming one, as all the jobs here are. The
  // quotes and the level are part of the search, so the same text at another level does not count.
  EXPECT_NE(log.find("level=error msg=\"流程 [proc] 未找到配置字段\""), std::string::npos) << log;
  EXPECT_EQ(run->Terminate(), 0);
}

TEST(EndToEnd, TerminateWaitsForTheJobInHandAndExitsZero) {
  ServiceOptions options;
  options.seed = seed();
  options.jobs.push_back(MakeJob(51, headersWithConfig(Value{{"t", "${name}"}}),
                                 Value{{"#project", kProject}, {"name", "slow"}}));
  // The lookup of job 51 takes two seconds.
  options.faults = {Value{{"path", "flow/flowTask/51"}, {"method", "GET"}, {"delayMs", 2000}}};
  auto run = ServiceRun::Start(options);
  ASSERT_NE(run, nullptr);

  // Wait until the job is in hand (its variables line comes just before the lookup).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop also ends when time runs out, so the assertion after it is what tells a job in hand
  // from one that never came.
  while (run->Log().find("变量数据") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(run->Log().find("变量数据"), std::string::npos) << run->Log();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run->Terminate(), 0);
  const auto took = std::chrono::steady_clock::now() - start;

  // The job in hand finished with live clients: its task was saved.
  EXPECT_EQ(run->Saves().size(), 1u);
  EXPECT_TRUE(run->FailJobs().empty());
  const std::string log = run->Log();
  const auto signal_line = log.find("接收到信号[terminated]");
  const auto done_line = log.find("执行任务 [proc] 成功");
  const auto exit_line = log.find("服务退出");
  // All three lines must be found before their positions are compared: npos is the largest value,
  // so a missing exit line would otherwise pass as coming last.
  ASSERT_NE(signal_line, std::string::npos) << log;
  ASSERT_NE(done_line, std::string::npos) << log;
  ASSERT_NE(exit_line, std::string::npos) << log;
  // If the job were done before the signal came, the run would not show that termination waits.
  // The two seconds of the delayed lookup leave room for the signal to arrive first.
  EXPECT_LT(signal_line, done_line);
  EXPECT_LT(done_line, exit_line);
  // The process waited for the job, then paused one second before exiting.
  EXPECT_GE(took, 1s);
}

// The debug lines of one job, in both line forms.
TEST(EndToEnd, DebugLinesOfOneJobInBothForms) {
  for (const std::string format : {"text", "json"}) {
    SCOPED_TRACE(format);
    ServiceOptions options;
    options.log_format = format;
    options.jobs.push_back(MakeJob(61, headersWithConfig(Value{{"t", "${name}"}}),
                                   Value{{"#project", kProject}, {"name", "x"}}, "flowA"));
    auto run = ServiceRun::Start(options);
    ASSERT_NE(run, nullptr);
    ASSERT_TRUE(run->WaitFor(0, 1, 20s)) << run->Log();
    // The save can be seen before the service has logged its success line, so the log is read a
    // little later.
    std::this_thread::sleep_for(200ms);
    const std::string log = run->Log();
    // Maps are written as map[key:value], with the keys in sorted order and strings unquoted. The
    // project id is spelled out as p1 here while the job takes it from kProject, so the two must
    // be changed together.
    const std::vector<std::string> messages = {
        R"(流程 [flowA] 头数据: map[config:{"t":"${name}"}])",
        "流程 [flowA] 变量数据: map[#project:p1 name:x]",
        "处理后的数据: map[t:x]",
        "执行任务 [flowA] 成功",
    };
    if (format == "json") {
      std::vector<Value> lines;
      // The service is still running and may be in the middle of a line, so whole lines alone are
      // parsed. Each of them must be JSON; a single stray text line fails the test.
      for (const std::string& line : CompleteLines(log)) {
        auto parsed = json::Unmarshal(line);
        ASSERT_TRUE(parsed.has_value()) << line;
        lines.push_back(*parsed);
      }
      for (const std::string& message : messages) {
        bool found = false;
        for (const Value& line : lines) {
          // The search goes on after a match, so a message logged twice has its level and its
          // members checked both times.
          if (line.value("msg", "") != message) continue;
          found = true;
          EXPECT_EQ(line["level"], "debug");
          // Pipeline lines carry no fields: just level, msg and time.
          EXPECT_EQ(line.size(), 3u) << line.dump();
        }
        EXPECT_TRUE(found) << message << "\n" << log;
      }
    } else {
      for (const std::string& message : messages) {
        // Builds the line as the text form writes it, with a backslash before each quote and
        // backslash: {"t":"${name}"} becomes {\"t\":\"${name}\"}. The closing quote and line break
        // are part of the search, so a field after the message would fail it, as the count of
        // three members does for JSON.
        std::string quoted = "level=debug msg=\"";
        for (char c : message) {
          if (c == '"' || c == '\\') quoted += '\\';
          quoted += c;
        }
        quoted += "\"\n";
        EXPECT_NE(log.find(quoted), std::string::npos) << quoted << "\n" << log;
      }
    }
    EXPECT_EQ(run->Terminate(), 0);
  }
}

}  // namespace
}  // namespace fennick::testsupport
