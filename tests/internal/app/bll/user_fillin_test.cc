// The fill-in record and the worker's wiring to the job worker and the pipeline.
#include "internal/app/bll/user_fillin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "tests/support/flow/mock_platform.h"
#include "tests/support/zeebe/fake_client.h"

namespace fennick::bll {
namespace {

using std::chrono::sys_days;
using std::chrono::system_clock;
using ::testing::_;
using ::testing::Invoke;
using ::testing::StrictMock;
using testsupport::FakeClient;
using testsupport::FakeJobClient;
using namespace std::chrono_literals;

// sys_days is midnight UTC on that day, so adding the time of day gives a UTC instant that no host
// zone setting can shift.
system_clock::time_point at(std::chrono::year_month_day day, std::chrono::seconds time_of_day) {
  return sys_days(day) + time_of_day;
}

// Eight hours ahead this reads 10:58:52 on the same day, the createTime that the records below
// must show.
const system_clock::time_point kNovember5 =
    at(std::chrono::year(2021) / 11 / 5, 2h + 58min + 52s);  // 02:58:52 UTC

// The config header is a JSON text that itself holds JSON, hence the escaped quotes. Its ${name}
// is filled from the variables, so the handler tests expect the value {"title":"Ann"}.
zeebe::Job makeJob(std::int64_t key) {
  zeebe::Job job;
  job.Key = key;
  job.Retries = 3;
  job.ProcessInstanceKey = 2251799813685001;
  job.BpmnProcessId = "leave-request";
  job.ElementId = "fill-form";
  job.CustomHeaders = R"({"config":"{\"title\":\"${name}\"}"})";
  // The number under "big" is 2^53 + 1, the smallest positive integer a double cannot hold.
  // Decoding it as a double rounds it to 9007199254740992.
  job.Variables = R"({"#project":"p1","name":"Ann","big":9007199254740993})";
  return job;
}

// The record of `job` with its variables decoded as the pipeline decodes them.
errors::Result<json::Object> recordOf(const zeebe::Job& job, json::Value data,
                                      system_clock::time_point now) {
  return NewFillinRecord(job, std::move(data),
                         json::Value(json::UnmarshalObject(job.Variables).value()), now);
}

// Comparing the whole text pins the member names, their sorted order and the absence of extra
// members in one step. The job key appears twice, as the text "id" and as the number "jobKey".
TEST(NewFillinRecordTest, HoldsTheTenMembersWithTheirTypes) {
  auto record = recordOf(makeJob(2251799813685249), json::Value{{"title", "Ann"}}, kNovember5);
  ASSERT_TRUE(record) << record.error().Message();
  auto text = json::Marshal(json::Value(*record));
  ASSERT_TRUE(text);
  // Sixteen-digit keys stay exact; an integer above 2^53 in the variables is a
  // double (rounded) like every decoded number.
  EXPECT_EQ(*text, R"({"bpmnProcessId":"leave-request","createTime":"2021-11-05 10:58:52",)"
                   R"("elementId":"fill-form","id":"2251799813685249","jobKey":2251799813685249,)"
                   R"("process":"START","processinstancekey":2251799813685001,"type":"fillin",)"
                   R"("value":{"title":"Ann"},)"
                   R"("variables":{"#project":"p1","big":9007199254740992,"name":"Ann"}})");
  // The text cannot settle these types, because a double with a whole value is printed without a
  // fraction, just like an integer.
  EXPECT_TRUE((*record)["jobKey"].is_number_integer());
  EXPECT_TRUE((*record)["variables"]["big"].is_number_float());
}

// The pipeline hands the variables over as their text; the record carries it.
TEST(NewFillinRecordTest, PlacesVariablesHandedOverAsText) {
  auto record = NewFillinRecord(makeJob(7), json::Value::object(),
                                json::RawJSON(R"({"#project":"p1","n":[1,2]})"), kNovember5);
  ASSERT_TRUE(record);
  auto text = json::Marshal(json::Value(*record));
  ASSERT_TRUE(text);
  // The variables must appear character for character as they were handed over, neither quoted as
  // a string nor decoded and written again.
  EXPECT_NE(text->find(R"("variables":{"#project":"p1","n":[1,2]})"), std::string::npos) << *text;
}

TEST(NewFillinRecordTest, WritesNegativeKeysWithASign) {
  auto record = recordOf(makeJob(-42), json::Value::object(), kNovember5);
  ASSERT_TRUE(record);
  // The sign has to survive both forms of the key, the text and the integer.
  EXPECT_EQ((*record)["id"], "-42");
  EXPECT_EQ((*record)["jobKey"].get<std::int64_t>(), -42);
}

TEST(NewFillinRecordTest, RefusesConfigurationsThatAreNotObjects) {
  // These five cover the JSON kinds other than an object: array, string, number, null and boolean.
  for (const char* data : {"[1,2]", R"("text")", "12", "null", "true"}) {
    SCOPED_TRACE(data);
    auto record = recordOf(makeJob(7), json::Value::parse(data), kNovember5);
    ASSERT_FALSE(record);
    // This is the bare message. handleJob puts its own prefix in front of it, as the handler test
    // for the same case shows.
    EXPECT_EQ(record.error().Message(), "转换数据格式非对象");
  }
}

// createTime is UTC+8 wall-clock time whatever zone the host is in.
TEST(NewFillinRecordTest, CreateTimeIsUtcPlusEightOnAnyHostZone) {
  struct Case {
    system_clock::time_point now;
    const char* expected;
  };
  // The last two rows cross a date boundary when eight hours are added: 20:00 on 31 December
  // becomes 04:00 in the next year, and 16:59:59 on 28 February 2024 becomes 00:59:59 on the leap
  // day.
  const Case cases[] = {
      {kNovember5, "2021-11-05 10:58:52"},
      {at(std::chrono::year(2021) / 12 / 31, 20h), "2022-01-01 04:00:00"},
      {at(std::chrono::year(2024) / 2 / 28, 16h + 59min + 59s), "2024-02-29 00:59:59"},
  };
  const char* saved = getenv("TZ");
  // The text is copied before the loop because setenv may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> saved_zone =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  // The zones lie behind UTC, on it and ahead of it, one with a half-hour offset and one at
  // UTC+14, so use of host local time would change the result.
  for (const char* zone : {"UTC", "America/New_York", "Asia/Kolkata", "Pacific/Kiritimati"}) {
    setenv("TZ", zone, 1);
    // setenv alone does not refresh the C library's zone data; tzset makes it read TZ again.
    tzset();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.expected);
      auto record = recordOf(makeJob(7), json::Value::object(), c.now);
      ASSERT_TRUE(record);
      EXPECT_EQ((*record)["createTime"], c.expected);
    }
  }
  // An unset TZ and an empty one are different states, so the variable is removed if it was absent
  // before.
  if (saved_zone) {
    setenv("TZ", saved_zone->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The strict mock turns a platform call without an expectation into a failure, so leaving out
// SaveFlowTask in a test asserts that nothing is saved. The clock is fixed to make createTime
// predictable.
class UserFillinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fillin_.Platform = platform_;
    fillin_.Now = [] { return kNovember5; };
  }
  std::shared_ptr<StrictMock<flow::MockPlatform>> platform_ =
      std::make_shared<StrictMock<flow::MockPlatform>>();
  UserFillin fillin_;
  FakeJobClient jobs_;
};

TEST_F(UserFillinTest, HandleJobSavesTheFillinRecord) {
  EXPECT_CALL(*platform_, FindFlowTaskById(_, _, _))
      .WillOnce(Invoke([](std::string_view, std::string_view id, json::Value*) {
        EXPECT_EQ(id, "2251799813685249");
        // Status 404 means the task is not stored yet, and the handler goes on to save it even
        // though the lookup also carries an error.
        return flow::TaskLookup{404, errors::New("missing")};
      }));
  json::Value saved;
  EXPECT_CALL(*platform_, SaveFlowTask(_, _))
      .WillOnce(Invoke([&saved](std::string_view, const json::Value& task) {
        // The task is copied because the reference is only good during the call.
        saved = task;
        return errors::Ok();
      }));
  fillin_.handleJob(jobs_, makeJob(2251799813685249));

  EXPECT_TRUE(jobs_.messages().empty());
  EXPECT_EQ(saved["id"], "2251799813685249");
  EXPECT_EQ(saved["jobKey"].get<std::int64_t>(), 2251799813685249);
  EXPECT_EQ(saved["type"], "fillin");
  EXPECT_EQ(saved["createTime"], "2021-11-05 10:58:52");
  EXPECT_EQ(saved["value"], (json::Value{{"title", "Ann"}}));
}

TEST_F(UserFillinTest, ConfigurationThatIsNotAnObjectFailsTheJob) {
  // Each text is pasted inside a JSON string, so the quotes of the second one need backslashes to
  // leave the outer header valid.
  for (const char* config : {R"([1])", R"(\"text\")", "3"}) {
    SCOPED_TRACE(config);
    // The expectation is set again on each pass, since the previous one is verified and cleared at
    // the end of the loop body. With no save expected, the refusal must come before SaveFlowTask.
    EXPECT_CALL(*platform_, FindFlowTaskById(_, _, _))
        .WillOnce(Invoke([](std::string_view, std::string_view, json::Value*) {
          return flow::TaskLookup{404, std::nullopt};
        }));
    zeebe::Job job = makeJob(7);
    job.CustomHeaders = std::string(R"({"config":")") + config + R"("})";
    // The fake keeps earlier commands, so without this the second pass would also see the message
    // of the first.
    jobs_.commands.clear();
    fillin_.handleJob(jobs_, job);
    ::testing::Mock::VerifyAndClearExpectations(platform_.get());
    EXPECT_EQ(jobs_.messages(), (std::vector<std::string>{"handler错误: 转换数据格式非对象"}));
  }
}

TEST_F(UserFillinTest, FailedSaveHoldsTheJobBackForTheConfiguredTime) {
  fillin_.SaveRetryBackOff = std::chrono::seconds(60);
  EXPECT_CALL(*platform_, FindFlowTaskById(_, _, _))
      .WillOnce(Invoke([](std::string_view, std::string_view, json::Value*) {
        return flow::TaskLookup{404, std::nullopt};
      }));
  EXPECT_CALL(*platform_, SaveFlowTask(_, _))
      .WillOnce(Invoke([](std::string_view, const json::Value&) {
        return errors::Status(errors::Fail(errors::New("Operation timed out")));
      }));
  fillin_.handleJob(jobs_, makeJob(7));
  EXPECT_EQ(jobs_.messages(), (std::vector<std::string>{"保存任务错误: Operation timed out"}));
  // The back-off is recorded in milliseconds, so the 60 seconds set above compare equal to 60000
  // ms.
  EXPECT_EQ(jobs_.back_offs(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(60)}));
}

TEST_F(UserFillinTest, StartOpensAWorkerWhoseCleanUpClosesAndWaits) {
  auto engine = std::make_shared<FakeClient>();
  fillin_.ZbcClient = engine;
  std::function<void()> clean;
  {
    // The copy is destroyed at the closing brace, before the handler and the clean-up function
    // run, so both must own what they use.
    UserFillin started = fillin_;
    clean = started.Start("userFillin");
  }  // the worker does not depend on the object that started it
  ASSERT_EQ(engine->calls, std::vector<std::string>{"Open userFillin"});
  ASSERT_TRUE(engine->handler);

  // Jobs the worker hands out go through the pipeline.
  EXPECT_CALL(*platform_, FindFlowTaskById(_, _, _))
      .WillOnce(Invoke([](std::string_view, std::string_view, json::Value* result) {
        *result = json::Value{{"id", "7"}};
        // Status 200 with a record means the task is already stored. No save is expected here, so
        // a second write would fail the test.
        return flow::TaskLookup{200, std::nullopt};
      }));
  engine->handler(jobs_, makeJob(7));
  EXPECT_TRUE(jobs_.messages().empty());

  clean();
  // The order counts: closing is requested first and then waited for.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"Open userFillin", "Close", "AwaitClose"}));
}

}  // namespace
}  // namespace fennick::bll
