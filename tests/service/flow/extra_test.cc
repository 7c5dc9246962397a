/*
 * Checks how FindExtra answers paths with a "#$" element: a reference held in the job's variables
 * gives a record's id and table, the platform fetches that record, and the rest of the path is
 * read from it. System variables and the host's time take routes of their own. The fixture ties a
 * strict mock platform to one parsed set of variables, and find() runs a lookup against both.
 * Where a test loops over calls to the platform, it sets the expectation, looks up, compares the
 * result, then verifies and clears the mock so that cases stay apart. Later tests send the same
 * lookups through the template conversion, counting requests and comparing error prefixes.
 */
#include "service/flow/extra.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "service/flow/convert.h"
#include "service/util/json/json.h"
#include "tests/service/flow/flow_test_support.h"
#include "tests/support/flow/mock_platform.h"

namespace fennick::flow {
namespace {

using ::testing::_;
using ::testing::DoAll;
using ::testing::Eq;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;
using testing_support::EncodesAs;
using testing_support::kProjectP1;

// One reference per situation: a text id and a numeric id for the node table, a table outside the
// four that can be fetched ("table"), an empty id, and a reference with no "_tableName". The
// nested "#$user" under "trigger" has id "u2", not "u1", so a lookup that took the wrong one of
// the two would fail its expectation.
constexpr std::string_view kVariables = R"({"#project":"p1",)"
                                        R"("#$user":{"id":"u1","_tableName":"user"},)"
                                        R"("#$n":{"id":"n1","_tableName":"node"},)"
                                        R"("#$num":{"id":42,"_tableName":"node"},)"
                                        R"("#$m":{"id":"m1","_tableName":"model"},)"
                                        R"("#$d":{"id":"d1","_tableName":"department"},)"
                                        R"("#$t":{"id":"t1","_tableName":"table"},)"
                                        R"("#$e":{"id":"","_tableName":"user"},)"
                                        R"("#$noTable":{"id":"x1"},)"
                                        R"("trigger":{"#$user":{"id":"u2","_tableName":"user"}}})";

const json::Value kUserRecord = {{"name", "Ann"}, {"dept", {{"name", "R&D"}}}, {"age", 30.0}};

// The four kinds of record a template may reference.
enum class Table { kUser, kAsset, kModel, kDepartment };

using RecordAnswer =
    ::testing::Action<errors::Status(std::string_view, std::string_view, json::Value*)>;

// Expects `times` lookups of a record of `table` for `project` and `id`, each
// answered by `answer`.
void expectRecord(MockPlatform& platform, Table table, ::testing::Matcher<std::string_view> project,
                  ::testing::Matcher<std::string_view> id, RecordAnswer answer, int times = 1) {
  // EXPECT_CALL needs the mocked method's name at compile time, so the table is turned into a
  // method here and not passed on as a value. Times() stays in force beside WillRepeatedly, so
  // both too few and too many lookups fail the test.
  switch (table) {
    case Table::kUser:
      EXPECT_CALL(platform, FindUserById(project, id, _)).Times(times).WillRepeatedly(answer);
      break;
    case Table::kAsset:
      EXPECT_CALL(platform, FindAssetById(project, id, _)).Times(times).WillRepeatedly(answer);
      break;
    case Table::kModel:
      EXPECT_CALL(platform, FindModelById(project, id, _)).Times(times).WillRepeatedly(answer);
      break;
    case Table::kDepartment:
      EXPECT_CALL(platform, FindDepartmentById(project, id, _)).Times(times).WillRepeatedly(answer);
      break;
  }
}

RecordAnswer answerRecord(const json::Value& record) {
  // Argument 2, counted from zero, is the record the lookup fills, after the project and the id.
  // The action holds its own copy of the record, so a temporary may be passed in.
  return DoAll(SetArgPointee<2>(record), Return(errors::Ok()));
}

class FindExtraTest : public ::testing::Test {
 protected:
  errors::Result<jsonpath::Result> find(std::string_view path) {
    return FindExtra(platform_, path, variables_);
  }

  // Strict, so a call that no test expected is a failure. Tests that set no expectation thereby
  // prove that no request was made.
  StrictMock<MockPlatform> platform_;
  Variables variables_ = Variables::Parse(kVariables);
};

// A record lookup: which operation is called with which id, what the platform
// answers, and what the lookup gives.
struct RecordCase {
  std::string path;
  Table table;
  // The id as the platform receives it, which is text even where the reference holds a number: 42
  // is sent as "42".
  std::string id;
  json::Value record;
  jsonpath::Kind kind;
  // What String() gives: the bare text for a string, the encoded JSON for an object.
  std::string text;
};

TEST_F(FindExtraTest, RecordMembers) {
  const json::Value asset = {{"name", "pump"}, {"uid", "other"}};
  // In "trigger.#$user.name" the elements up to the marker locate the reference, here the one with
  // id "u2", and "name" is then read from the fetched record. "#$user.dept" stops at an object, so
  // its text is JSON with "&" escaped, while "#$user.dept.name" gives the plain "R&D".
  const RecordCase cases[] = {
      {"#$user.name", Table::kUser, "u1", kUserRecord, jsonpath::Kind::kString, "Ann"},
      {"#$user.dept.name", Table::kUser, "u1", kUserRecord, jsonpath::Kind::kString, "R&D"},
      {"#$user.dept", Table::kUser, "u1", kUserRecord, jsonpath::Kind::kJSON,
       R"({"name":"R\u0026D"})"},
      {"#$user.age", Table::kUser, "u1", kUserRecord, jsonpath::Kind::kNumber, "30"},
      {"trigger.#$user.name", Table::kUser, "u2", kUserRecord, jsonpath::Kind::kString, "Ann"},
      {"#$n.name", Table::kAsset, "n1", asset, jsonpath::Kind::kString, "pump"},
      {"#$num.name", Table::kAsset, "42", asset, jsonpath::Kind::kString, "pump"},
      {"#$m.name", Table::kModel, "m1", {{"name", "model"}}, jsonpath::Kind::kString, "model"},
      {"#$d.name", Table::kDepartment, "d1", {{"name", "dept"}}, jsonpath::Kind::kString, "dept"},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.path);
    // Set anew for each case, with exact project and id, so a lookup sent to another table's
    // operation or with another id fails under this path's trace.
    expectRecord(platform_, c.table, Eq(kProjectP1), Eq(c.id), answerRecord(c.record));
    auto got = find(c.path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->String(), c.text);
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
  }
}

// An asset's uid is the reference's own id, with its own kind, and costs no request.
TEST_F(FindExtraTest, AssetUidWithoutRequest) {
  // No expectation is set in this test, so fetching the asset would fail on the strict mock.
  auto text_id = find("#$n.uid");
  ASSERT_TRUE(text_id.has_value());
  EXPECT_EQ(text_id->kind, jsonpath::Kind::kString);
  EXPECT_EQ(text_id->String(), "n1");
  auto number_id = find("#$num.uid");
  ASSERT_TRUE(number_id.has_value());
  // The numeric id keeps its number kind here, although a request for the same reference would
  // send it as text.
  EXPECT_EQ(number_id->kind, jsonpath::Kind::kNumber);
  EXPECT_EQ(number_id->Raw(), "42");
}

TEST_F(FindExtraTest, FailuresBeforeAnyRequest) {
  // The cases fall into groups. A path with nothing after its marker, or with no marker at all, is
  // refused for its form. After that the id is checked before the table: "#$absent" has neither
  // and reports the id, while "#$noTable" has id "x1" and reports the table. "#$t" passes both
  // checks, yet its table "table" has no lookup, so the failure is a missing member.
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"#$group", "配置格式不正确"},
      {"#$systemVariable", "配置格式不正确"},
      {"trigger.#$user", "配置格式不正确"},
      {"missing", "配置格式不正确"},
      {"", "配置格式不正确"},
      {"#$e.name", "ID变量为空"},
      {"#$noTable.name", "表名变量为空"},
      {"#$absent.name", "ID变量为空"},
      // Not the time lookup: "#$time" is the head of a record reference here.
      {"#$time.x", "ID变量为空"},
      // A table outside the four fetches nothing, so no member is found.
      {"#$t.name", "变量不存在"},
  };
  for (const auto& c : cases) {
    auto got = find(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), c.error) << c.path;
  }
}

TEST_F(FindExtraTest, MemberMissingFromTheRecord) {
  // The request succeeds here, so the error comes from reading "phone" in the fetched record and
  // carries no table prefix.
  EXPECT_CALL(platform_, FindUserById(Eq(kProjectP1), Eq("u1"), _))
      .WillOnce(answerRecord(kUserRecord));
  auto got = find("#$user.phone");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "变量不存在");
}

TEST_F(FindExtraTest, LookupErrorsCarryTheTablePrefix) {
  const struct {
    std::string path;
    Table table;
    std::string error;
  } cases[] = {
      {"#$n.name", Table::kAsset, "查询资产错误: boom"},
      {"#$user.name", Table::kUser, "查询用户错误: boom"},
      {"#$m.name", Table::kModel, "查询模型错误: boom"},
      {"#$d.name", Table::kDepartment, "查询部门错误: boom"},
  };
  for (const auto& c : cases) {
    // The project and id are left open because this test is about the prefix, which has to name
    // the kind of record whose lookup failed.
    expectRecord(platform_, c.table, _, _, Return(errors::Fail(errors::New("boom"))));
    auto got = find(c.path);
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(got.error().Message(), c.error);
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
  }
}

TEST_F(FindExtraTest, RecordRepliesThatAreNotObjects) {
  // A null reply is an empty record; an array cannot be read as a record.
  EXPECT_CALL(platform_, FindUserById(_, _, _))
      .WillOnce(answerRecord(json::Value()))
      .WillOnce(answerRecord(json::Value::array({1.0})));
  // The two answers are used in order: this lookup gets the null reply and the next one gets the
  // array.
  auto null_reply = find("#$user.name");
  ASSERT_FALSE(null_reply.has_value());
  EXPECT_EQ(null_reply.error().Message(), "变量不存在");
  auto array_reply = find("#$user.name");
  ASSERT_FALSE(array_reply.has_value());
  // Only the prefix is compared, which leaves the wording of the decoding error free to change.
  EXPECT_THAT(array_reply.error().Message(), ::testing::StartsWith("查询用户错误: "));
}

// The filter's uid is the path element right after the marker, and the projection asks for just
// the three members a system variable record has.
constexpr std::string_view kSystemVariableQuery =
    R"({"filter":{"uid":"limit"},"project":{"type":1,"uid":1,"value":1}})";

TEST_F(FindExtraTest, SystemVariableValueWithItsOwnKind) {
  // Two records share the uid, with different kinds of value. The first one has to win, giving the
  // number 10 and not "second".
  const json::Value reply = json::Unmarshal(R"([{"uid":"limit","type":"number","value":10},)"
                                            R"({"uid":"limit","type":"text","value":"second"}])")
                                .value();
  // Elements before the marker and after the name do not change the lookup.
  for (std::string path :
       {"#$systemVariable.limit", "#$systemVariable.limit.x", "trigger.#$systemVariable.limit"}) {
    SCOPED_TRACE(path);
    EXPECT_CALL(platform_, FindSystemVariables(Eq(kProjectP1),
                                               EncodesAs(std::string(kSystemVariableQuery)), _))
        .WillOnce(DoAll(SetArgPointee<2>(reply), Return(errors::Ok())));
    auto got = find(path);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->kind, jsonpath::Kind::kNumber);
    EXPECT_EQ(got->String(), "10");
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
  }
}

TEST_F(FindExtraTest, SystemVariableValueKinds) {
  const struct {
    std::string value;
    jsonpath::Kind kind;
    // Kept apart from the text because a null value counts as found even though its text is empty.
    bool exists;
    std::string text;
  } cases[] = {
      {"null", jsonpath::Kind::kNull, true, ""},
      {R"({"a":[1]})", jsonpath::Kind::kJSON, true, R"({"a":[1]})"},
      {"false", jsonpath::Kind::kFalse, true, "false"},
      {R"("<b>")", jsonpath::Kind::kString, true, "<b>"},
  };
  for (const auto& c : cases) {
    json::Value reply = json::Value::array({{{"uid", "limit"}, {"type", "t"}}});
    // Parsed from the case's JSON text, so one string column can describe a value of whatever
    // kind.
    reply[0]["value"] = json::Unmarshal(c.value).value();
    EXPECT_CALL(platform_, FindSystemVariables(_, _, _))
        .WillOnce(DoAll(SetArgPointee<2>(reply), Return(errors::Ok())));
    auto got = find("#$systemVariable.limit");
    ASSERT_TRUE(got.has_value()) << c.value;
    EXPECT_EQ(got->kind, c.kind) << c.value;
    EXPECT_EQ(got->Exists(), c.exists) << c.value;
    EXPECT_EQ(got->String(), c.text) << c.value;
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
  }
}

TEST_F(FindExtraTest, SystemVariableFailures) {
  const struct {
    json::Value reply;
    // When set, the request itself fails with this message and the reply is not used.
    std::optional<std::string> request_error;
    std::string error;
  } cases[] = {
      {json::Value::array(), std::nullopt, "项目 [p1] 系统变量 [limit] 未找到"},
      {json::Value(), std::nullopt, "项目 [p1] 系统变量 [limit] 未找到"},
      {json::Value(), "boom", "查询资产错误: boom"},
  };
  for (const auto& c : cases) {
    if (c.request_error) {
      EXPECT_CALL(platform_, FindSystemVariables(_, _, _))
          .WillOnce(Return(errors::Fail(errors::New(*c.request_error))));
    } else {
      EXPECT_CALL(platform_, FindSystemVariables(_, _, _))
          .WillOnce(DoAll(SetArgPointee<2>(c.reply), Return(errors::Ok())));
    }
    auto got = find("#$systemVariable.limit");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
  }
  // Replies that are not a list of records are decoding failures of the query.
  for (std::string reply : {R"({"uid":"limit"})", R"([{"uid":5}])", R"([7])"}) {
    // The three replies break the expected shape at different depths: an object in place of the
    // list, a record whose uid is a number, and a list element that is no record.
    EXPECT_CALL(platform_, FindSystemVariables(_, _, _))
        .WillOnce(DoAll(SetArgPointee<2>(json::Unmarshal(reply).value()), Return(errors::Ok())));
    auto got = find("#$systemVariable.limit");
    ASSERT_FALSE(got.has_value()) << reply;
    EXPECT_THAT(got.error().Message(), ::testing::StartsWith("查询资产错误: ")) << reply;
    ::testing::Mock::VerifyAndClearExpectations(&platform_);
  }
}

TEST_F(FindExtraTest, TimeIsTheHostLocalTime) {
  // The clock may move on during the lookup, so it is read on both sides and either reading is
  // accepted.
  std::string before = testing_support::hostLocalNow();
  auto got = find("#$time");
  std::string after = testing_support::hostLocalNow();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->kind, jsonpath::Kind::kString);
  EXPECT_THAT(got->String(), ::testing::AnyOf(before, after));
}

// Lookups are made for the text form of "#project"; without one only the time
// lookup works.
TEST(FindExtraProject, ProjectIdTextForms) {
  const struct {
    std::string project;              // JSON text of "#project"; empty: no member
    std::optional<std::string> sent;  // the project the lookup is made for
  } cases[] = {
      {R"("p1")", "p1"},       {"12", "12"},       {"1.5", "1.5"}, {"null", std::nullopt},
      {R"("")", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project);
    // The raw string closes only the reference, and the outer object is closed after the optional
    // member. For "12" the result is {"#$user":{...},"#project":12}.
    std::string text = R"({"#$user":{"id":"u1","_tableName":"user"})";
    if (!c.project.empty()) text += R"(,"#project":)" + c.project;
    text += "}";
    Variables variables = Variables::Parse(text);
    // A new mock for each case, so its expectation is verified when it goes out of scope at the
    // end of the iteration.
    StrictMock<MockPlatform> platform;
    if (c.sent) {
      EXPECT_CALL(platform, FindUserById(Eq(*c.sent), _, _)).WillOnce(answerRecord(kUserRecord));
      auto got = FindExtra(platform, "#$user.name", variables);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->String(), "Ann");
    } else {
      // "#$n.uid" is included although it needs no request: the project is required even when the
      // answer is already in the variables.
      for (std::string path : {"#$user.name", "#$systemVariable.limit", "#$n.uid"}) {
        auto got = FindExtra(platform, path, variables);
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_EQ(got.error().Message(), "项目ID变量为空") << path;
      }
      EXPECT_TRUE(FindExtra(platform, "#$time", variables).has_value());
    }
  }
}

// Each template's lookup is a request of its own for the job's project.
TEST_F(FindExtraTest, EveryLookupIsMadeForTheProject) {
  // Both templates refer to user "u1", yet two calls are required, so a record fetched for one
  // template must not be reused for the other.
  EXPECT_CALL(platform_, FindUserById(Eq(kProjectP1), Eq("u1"), _))
      .Times(2)
      .WillRepeatedly(answerRecord(kUserRecord));
  auto got = ConvertVariable(platform_, variables_,
                             json::Value{{"a", "${#$user.name}"}, {"b", "${#$user.age}"}});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces. The age stays the number 30 because its template stands alone in the text.
  EXPECT_EQ(*got, (json::Value{{"a", "Ann"}, {"b", 30.0}}));
}

// Lookup errors reach the caller prefixed once for a lone template and as they
// are for a text with several.
TEST_F(FindExtraTest, ErrorChainsThroughTheConversion) {
  // One call for each conversion, as "#$n.uid" in the second text is answered without a request.
  EXPECT_CALL(platform_, FindUserById(_, _, _)).Times(2).WillRepeatedly(answerRecord(kUserRecord));
  auto lone = ConvertVariable(platform_, variables_, json::Value{{"k", "${#$user.phone}"}});
  ASSERT_FALSE(lone.has_value());
  EXPECT_EQ(lone.error().Message(), "替换变量数据错误: 查询数据库数据错误: 变量不存在");
  auto several =
      ConvertVariable(platform_, variables_, json::Value{{"k", "${#$user.phone} of ${#$n.uid}"}});
  ASSERT_FALSE(several.has_value());
  // The middle prefix seen in the lone case is absent here, leaving only the conversion's own.
  EXPECT_EQ(several.error().Message(), "替换变量数据错误: 变量不存在");
}

// In a text with several templates each occurrence is looked up again.
TEST_F(FindExtraTest, RepeatedTemplateIsResolvedEachTime) {
  // Two lookups are required although replacing the first template already fills both places in
  // the text.
  expectRecord(platform_, Table::kUser, Eq(kProjectP1), Eq("u1"), answerRecord(kUserRecord), 2);
  auto got = TemplateVariableFlowBytes(platform_, "${#$user.name}/${#$user.name}", variables_);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, json::Value("Ann/Ann"));
}

TEST(SystemVariableRecord, EncodesAllThreeMembers) {
  // Only the uid is set, which shows that an unset type is written as an empty text and an unset
  // value as null, with neither member left out.
  SystemVariable record;
  record.Uid = "limit";
  EXPECT_EQ(json::Marshal(record.ToJson()).value(), R"({"type":"","uid":"limit","value":null})");
}

}  // namespace
}  // namespace fennick::flow
