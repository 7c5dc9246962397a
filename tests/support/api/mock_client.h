// A gmock double of api::Client for the units that call the platform API. The
// named resource operations (FindUserById, SaveFlowTask, ...) are inline calls of
// the generic ones, so tests set expectations on FindById(Resource::kUser, ...),
// Save(Resource::kFlowTask, ...) and so on.
#pragma once

#include <gmock/gmock.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "service/api/client.h"

namespace fennick::api {

// Every mocked method carries override, so a signature changed in Client stops this class from
// compiling until it is changed here too. The mocks do nothing by themselves: a JSON result
// reaches the caller only if the test's action writes through the result pointer, for example with
// SetArgPointee. The index to use, counted from 0, differs between the groups below.
class MockClient : public Client {
 public:
  // Defined in mock_client.cc: the constructor and destructor instantiate every
  // mocked method's machinery, which is then compiled once instead of in every
  // test source that makes a mock.
  MockClient();
  // Overrides a virtual destructor, so deleting the mock through a Client pointer still runs
  // gmock's check for expectations that were not met. A mock that is leaked skips that check.
  ~MockClient() override;

  using Client::DelExtAll;

  // The token is shared and const, so an action that returns one fixed pointer hands the same
  // token to several callers, and none of them can change it through that pointer.
  MOCK_METHOD(errors::Result<std::shared_ptr<const AuthToken>>, FindToken,
              (const std::string& project), (override));

  // Headers is a non-const reference here and in the methods below, so an action may change the
  // caller's headers. A matcher sees them as they are at the moment of the call. The result is
  // argument 2 here and argument 3 in Post, Put and Patch, where the body comes before it.
  MOCK_METHOD(errors::Status, Get, (const Url& url, Headers& headers, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, Post,
              (const Url& url, Headers& headers, const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, Put,
              (const Url& url, Headers& headers, const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, Patch,
              (const Url& url, Headers& headers, const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, Delete, (const Url& url, Headers& headers, json::Value* result),
              (override));
  // The Resp methods take the same arguments as their plain namesakes but return a Response. They
  // are mocked separately, so a call of GetResp does not satisfy an expectation on Get.
  MOCK_METHOD(errors::Result<Response>, GetResp,
              (const Url& url, Headers& headers, json::Value* result), (override));
  MOCK_METHOD(errors::Result<Response>, PostResp,
              (const Url& url, Headers& headers, const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Result<Response>, PutResp,
              (const Url& url, Headers& headers, const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Result<Response>, PatchResp,
              (const Url& url, Headers& headers, const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Result<Response>, DeleteResp,
              (const Url& url, Headers& headers, json::Value* result), (override));

  // These generic operations put the resource first, which moves the headers to argument 1 and the
  // result to argument 3. An expectation should match the resource, since one method serves many
  // kinds.
  MOCK_METHOD(errors::Status, FindQuery,
              (Resource resource, Headers& headers, const json::Value& query, json::Value* result),
              (override));
  // The id is a view of the caller's text. A test that keeps it beyond the call should copy it
  // into a std::string, not save the view.
  MOCK_METHOD(errors::Status, FindById,
              (Resource resource, Headers& headers, std::string_view id, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, Save,
              (Resource resource, Headers& headers, const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, DelById,
              (Resource resource, Headers& headers, std::string_view id, json::Value* result),
              (override));
  // The id and the body both precede the result, which is therefore argument 4 here and in
  // ReplaceById.
  MOCK_METHOD(errors::Status, UpdateById,
              (Resource resource, Headers& headers, std::string_view id, const Body& data,
               json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, ReplaceById,
              (Resource resource, Headers& headers, std::string_view id, const Body& data,
               json::Value* result),
              (override));

  // Mocked in its own right, so an expectation belongs on this method and not on FindById with a
  // resource. Without a resource argument, the result is argument 2 in this group.
  MOCK_METHOD(errors::Status, FindDepartmentById,
              (Headers & headers, std::string_view id, json::Value* result), (override));
  // Returns a CodeResult, unlike its neighbours, so its action has to yield that type.
  MOCK_METHOD(CodeResult, FindFlowTaskById,
              (Headers & headers, std::string_view id, json::Value* result), (override));
  MOCK_METHOD(errors::Status, FindTagsById,
              (Headers & headers, std::string_view id, json::Value* result), (override));
  MOCK_METHOD(errors::Status, FindGatewayByType,
              (Headers & headers, std::string_view type_name, json::Value* result), (override));

  // The archive flag comes before the query here, but after the id or the body in the other warn
  // methods. With a literal true or false in an expectation, check the position against the
  // declaration.
  MOCK_METHOD(errors::Status, FindWarnQuery,
              (Headers & headers, bool archive, const json::Value& query, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, FindWarnById,
              (Headers & headers, std::string_view id, bool archive, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, SaveWarn,
              (Headers & headers, const Body& data, bool archive, json::Value* result), (override));
  MOCK_METHOD(errors::Status, DelWarnById,
              (Headers & headers, std::string_view id, bool archive, json::Value* result),
              (override));
  // The order is id, archive, body, result, so the result is argument 4, against 3 in the warn
  // methods that take no id or no body.
  MOCK_METHOD(errors::Status, UpdateWarnById,
              (Headers & headers, std::string_view id, bool archive, const Body& data,
               json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, ReplaceWarnById,
              (Headers & headers, std::string_view id, bool archive, const Body& data,
               json::Value* result),
              (override));

  // This method and the next three share one signature, so the compiler does not notice an
  // expectation set on the wrong one; it shows up when the test runs.
  MOCK_METHOD(errors::Status, GetLatest,
              (Headers & headers, const json::Value& query, json::Value* result), (override));
  MOCK_METHOD(errors::Status, PostLatest,
              (Headers & headers, const json::Value& query, json::Value* result), (override));
  MOCK_METHOD(errors::Status, GetQuery,
              (Headers & headers, const json::Value& query, json::Value* result), (override));
  MOCK_METHOD(errors::Status, PostQuery,
              (Headers & headers, const json::Value& query, json::Value* result), (override));

  MOCK_METHOD(errors::Status, FindExtQuery,
              (Headers & headers, std::string_view table_name, const json::Value& query,
               json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, SaveExt,
              (Headers & headers, std::string_view table_name, const Body& data,
               json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, SaveManyExt,
              (Headers & headers, std::string_view table_name, const Body& data,
               json::Value* result),
              (override));
  // The table name and the id are both string views, so swapped arguments compile. Matching both
  // by value is what catches the mistake.
  MOCK_METHOD(errors::Status, FindExtById,
              (Headers & headers, std::string_view table_name, std::string_view id,
               json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, DelExtById,
              (Headers & headers, std::string_view table_name, std::string_view id,
               json::Value* result),
              (override));
  // Declaring this name hides the functions called DelExtAll in Client; the using-declaration
  // above keeps them callable on a MockClient.
  MOCK_METHOD(errors::Status, DelExtAll,
              (Headers & headers, std::string_view table_name, json::Value* result), (override));
  MOCK_METHOD(errors::Status, UpdateExtById,
              (Headers & headers, std::string_view table_name, std::string_view id,
               const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, ReplaceExtById,
              (Headers & headers, std::string_view table_name, std::string_view id,
               const Body& data, json::Value* result),
              (override));
  // Selects by query where UpdateExtById takes an id, and the body follows it, so the result is
  // argument 4; in DelManyExt, without a body, it is argument 3.
  MOCK_METHOD(errors::Status, UpdateManyExt,
              (Headers & headers, std::string_view table_name, const json::Value& query,
               const Body& data, json::Value* result),
              (override));
  MOCK_METHOD(errors::Status, DelManyExt,
              (Headers & headers, std::string_view table_name, const json::Value& query,
               json::Value* result),
              (override));

  MOCK_METHOD(errors::Status, ChangeCommand,
              (Headers & headers, std::string_view id, const Body& data, json::Value* result),
              (override));
  // Has no result pointer: the text comes back inside the Result, so the action must return it.
  // The driver and service ids have the same type and can be swapped unnoticed unless both are
  // matched.
  MOCK_METHOD(errors::Result<std::string>, DriverConfig,
              (Headers & headers, std::string_view driver_id, std::string_view service_id),
              (override));
  // The timeout is an ordinary argument to the mock, which does not wait for it. A test can match
  // its value, and has to return a failure itself to act out an expired call.
  MOCK_METHOD(CodeResult, FindProjectQuery,
              (Headers & headers, std::chrono::milliseconds timeout, const json::Value& query,
               json::Value* result),
              (override));
};

}  // namespace fennick::api
