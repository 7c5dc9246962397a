// The flow's platform over the platform API client: which operation of the
// client each call makes, with which headers, and what comes back.
#include "service/flow/api_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "service/util/json/json.h"
#include "tests/service/flow/flow_test_support.h"
#include "tests/support/api/mock_client.h"

namespace fennick::flow {
namespace {

using api::Resource;
using ::testing::_;
using ::testing::DoAll;
using ::testing::Eq;
using ::testing::Invoke;
using ::testing::Return;
using ::testing::SetArgPointee;
using ::testing::StrictMock;
using testing_support::EncodesAs;

const api::Headers kHeadersP1{{"x-request-project", "p1"}};

class ApiPlatformTest : public ::testing::Test {
 protected:
  std::shared_ptr<StrictMock<api::MockClient>> client_ =
      std::make_shared<StrictMock<api::MockClient>>();
  ApiPlatform platform_{client_};
};

// The four record lookups: the client's lookup of the same kind (an asset is a
// node), for the project, with the id; the record and the error come back as
// the client gave them.
TEST_F(ApiPlatformTest, RecordLookupsAreTheClientsLookups) {
  using Lookup = errors::Status (Platform::*)(std::string_view, std::string_view, json::Value*);
  const struct {
    const char* name;
    Lookup lookup;
    std::optional<Resource> resource;  // FindById's resource; nullopt: FindDepartmentById
  } cases[] = {
      {"user", &Platform::FindUserById, Resource::kUser},
      {"model", &Platform::FindModelById, Resource::kModel},
      {"asset", &Platform::FindAssetById, Resource::kNode},
      {"department", &Platform::FindDepartmentById, std::nullopt},
  };
  const json::Value record = {{"name", "Ann"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const errors::Error down = errors::New("busy").AsUnavailable();
    if (c.resource) {
      EXPECT_CALL(*client_, FindById(*c.resource, Eq(kHeadersP1), Eq("a/1"), _))
          .WillOnce(DoAll(SetArgPointee<3>(record), Return(errors::Ok())))
          .WillOnce(Return(errors::Status(errors::Fail(down))));
    } else {
      EXPECT_CALL(*client_, FindDepartmentById(Eq(kHeadersP1), Eq("a/1"), _))
          .WillOnce(DoAll(SetArgPointee<2>(record), Return(errors::Ok())))
          .WillOnce(Return(errors::Status(errors::Fail(down))));
    }
    json::Value found = json::Value::object();
    EXPECT_TRUE((platform_.*c.lookup)("p1", "a/1", &found));
    EXPECT_EQ(found, record);

    json::Value untouched = json::Value::object();
    auto failed = (platform_.*c.lookup)("p1", "a/1", &untouched);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "busy");
    EXPECT_TRUE(failed.error().IsUnavailable());
    EXPECT_EQ(untouched, json::Value::object());
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
  }
}

TEST_F(ApiPlatformTest, SystemVariablesAreTheClientsQuery) {
  const json::Value query = {{"filter", {{"uid", "limit"}}}};
  const json::Value reply = json::Value::array({{{"uid", "limit"}, {"value", 10}}});
  EXPECT_CALL(*client_, FindQuery(Resource::kSystemVariable, Eq(kHeadersP1),
                                  EncodesAs(std::string(R"({"filter":{"uid":"limit"}})")), _))
      .WillOnce(DoAll(SetArgPointee<3>(reply), Return(errors::Ok())))
      .WillOnce(Return(errors::Status(errors::Fail(errors::New("refused")))));
  json::Value records;
  ASSERT_TRUE(platform_.FindSystemVariables("p1", query, &records));
  EXPECT_EQ(records, reply);
  auto failed = platform_.FindSystemVariables("p1", query, &records);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "refused");
}

// The lookup's status and error are the client's, whatever they are.
TEST_F(ApiPlatformTest, TaskLookupKeepsTheClientsStatusAndError) {
  const struct {
    int status;
    std::optional<errors::Error> error;
  } cases[] = {
      {200, std::nullopt},
      {204, std::nullopt},
      {404, errors::New(R"({"code":404,"message":"资源不存在"})")},
      {400, errors::New("redis: nil")},
      {503, errors::New("busy").AsUnavailable()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    json::Value task = json::Value::object();
    EXPECT_CALL(*client_, FindFlowTaskById(Eq(kHeadersP1), Eq("7"), Eq(&task)))
        .WillOnce(Return(api::CodeResult{c.status, c.error}));
    const TaskLookup answer = platform_.FindFlowTaskById("p1", "7", &task);
    ::testing::Mock::VerifyAndClearExpectations(client_.get());
    EXPECT_EQ(answer.status_code, c.status);
    ASSERT_EQ(answer.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(answer.error->Message(), c.error->Message());
      EXPECT_EQ(answer.error->IsUnavailable(), c.error->IsUnavailable());
    }
  }
}

// The save sends the task as it is; its reply is checked, not kept.
TEST_F(ApiPlatformTest, SaveSendsTheTaskAndChecksTheReplyWithoutKeepingIt) {
  const json::Value task = {{"id", "7"}, {"type", "fillin"}};
  EXPECT_CALL(*client_, Save(Resource::kFlowTask, Eq(kHeadersP1), Eq(task), _))
      .WillOnce(Invoke([](Resource, api::Headers&, const api::Body&, json::Value* result) {
        EXPECT_TRUE(result != nullptr && result->is_discarded())
            << "the save's reply is checked, not kept";
        return errors::Ok();
      }))
      .WillOnce(Return(errors::Status(errors::Fail(errors::New("json: unexpected end")))));
  EXPECT_TRUE(platform_.SaveFlowTask("p1", task));
  auto failed = platform_.SaveFlowTask("p1", task);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "json: unexpected end");
}

// Each request gets a header map of its own that names the project, even an
// empty one (the client then sends it empty instead of its default project):
// what the client adds to one request's map never reaches the next.
TEST_F(ApiPlatformTest, FreshHeadersPerRequest) {
  auto add_token = [](Resource, api::Headers& headers, std::string_view, json::Value* result) {
    headers["Authorization"] = "Bearer secret";
    *result = json::Value{{"name", "Ann"}};
    return errors::Ok();
  };
  EXPECT_CALL(*client_, FindById(Resource::kUser, Eq(kHeadersP1), _, _))
      .Times(2)
      .WillRepeatedly(Invoke(add_token));
  EXPECT_CALL(*client_,
              FindById(Resource::kNode, Eq(api::Headers{{"x-request-project", ""}}), _, _))
      .WillOnce(Invoke(add_token));
  json::Value record;
  EXPECT_TRUE(platform_.FindUserById("p1", "u1", &record));
  EXPECT_TRUE(platform_.FindUserById("p1", "u1", &record));
  EXPECT_TRUE(platform_.FindAssetById("", "n1", &record));
}

}  // namespace
}  // namespace fennick::flow
