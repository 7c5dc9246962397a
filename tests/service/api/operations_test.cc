// Every operation of the platform API client reaches its method, path, query and
// body; the operations with their own procedures report as the callers expect.
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "tests/service/api/api_fixture.h"

namespace fennick::api {
namespace {

using testsupport::CannedReply;

// Sends client calls to a recording server and compares what arrived, in raw form, with literals
// written out here. AllOperations builds the main table from member pointers for resources that
// share six calls and from lambdas for the rest; as each row holds a Call, one loop can run them
// through SendOne. Later tests cover refusals before any request, default hosts, and operations
// that report a status code or a raw body. The project in the headers map selects the token kept
// in Redis, and calls write into that map, so the tests build a fresh one for each call.
const json::Value kQuery = {{"k", "v w"}};
// The compact JSON {"k":"v w"} in form encoding: the brace becomes %7B, the quote %22 and the
// colon %3A. The space becomes a plus sign here, while in a path segment it becomes %20.
constexpr char kEncodedQuery[] = "query=%7B%22k%22%3A%22v+w%22%7D";
// The same query as it travels in the body of PostLatest and PostQuery, where no URL encoding
// applies.
constexpr char kQueryBody[] = R"({"k":"v w"})";
const json::Value kData = {{"d", 1}};
constexpr char kDataBody[] = R"({"d":1})";

using Call = std::function<errors::Status(Client&, Headers&)>;

// One call and the request it must produce.
struct OperationCase {
  std::string name;
  Call call;
  std::string method;
  // The path before percent-decoding, so that %2F and a real slash stay distinguishable.
  std::string raw_path;
  // Empty when the request must carry no query at all.
  std::string raw_query;
  std::string body;
};

// The six named operations of one resource and their paths, written out.
struct ResourceMembers {
  std::string name;
  // The pointer types fix each operation's signature, so an operation whose parameters change
  // stops this table from compiling.
  errors::Status (Client::*find_query)(Headers&, const json::Value&, json::Value*);
  errors::Status (Client::*find_by_id)(Headers&, std::string_view, json::Value*);  // may be null
  errors::Status (Client::*save)(Headers&, const Body&, json::Value*);
  errors::Status (Client::*del_by_id)(Headers&, std::string_view, json::Value*);
  errors::Status (Client::*update_by_id)(Headers&, std::string_view, const Body&, json::Value*);
  errors::Status (Client::*replace_by_id)(Headers&, std::string_view, const Body&, json::Value*);
  // Used without an id, by the query and the save.
  std::string collection;
  // The id is appended to it for delete, update and replace.
  std::string item;
  // Kept apart from item because of Node: its lookup goes to /core/node/_id/i-1 while its delete,
  // update and replace go to /core/node/i-1. It is empty for FlowTask, whose row has no lookup to
  // use it.
  std::string find_item;
};

// Fills the first seven fields of ResourceMembers in their declared order. For Event it yields the
// text "Event" followed by &Client::FindEventQuery, &Client::FindEventById and so on. The order
// matters: update and replace have the same type, so swapping them would compile and fail only
// when the requests are compared.
#define MEMBERS_OF(X)                                                                           \
#X, &Client::Find##X##Query, &Client::Find##X##ById, &Client::Save##X, &Client::Del##X##ById, \
      &Client::Update##X##ById, &Client::Replace##X##ById

// Builds the rows in two steps, first the regular resources and then the operations with a shape
// of their own. The lambdas capture the member pointer by value because the array they take it
// from is local and gone by the time the rows run.
std::vector<OperationCase> AllOperations() {
  const ResourceMembers resources[] = {
      {MEMBERS_OF(Event), "/event/event", "/event/event", "/event/event"},
      {MEMBERS_OF(Handler), "/event/eventHandler", "/event/eventHandler", "/event/eventHandler"},
      {MEMBERS_OF(Model), "/core/model", "/core/model", "/core/model"},
      {MEMBERS_OF(Node), "/core/node", "/core/node", "/core/node/_id"},
      {MEMBERS_OF(Setting), "/core/setting", "/core/setting", "/core/setting"},
      {MEMBERS_OF(Table), "/core/table", "/core/table", "/core/table"},
      {MEMBERS_OF(User), "/core/user", "/core/user", "/core/user"},
      {MEMBERS_OF(Gateway), "/gateway/gateway", "/gateway/gateway", "/gateway/gateway"},
      {MEMBERS_OF(Log), "/core/log", "/core/log", "/core/log"},
      {MEMBERS_OF(Flow), "/flow/flow", "/flow/flow", "/flow/flow"},
      {MEMBERS_OF(SystemVariable), "/core/systemVariable", "/core/systemVariable",
       "/core/systemVariable"},
      // FindFlowTaskById reports a status code and is tested on its own.
      {"FlowTask", &Client::FindFlowTaskQuery, nullptr, &Client::SaveFlowTask,
       &Client::DelFlowTaskById, &Client::UpdateFlowTaskById, &Client::ReplaceFlowTaskById,
       "/flow/flowTask", "/flow/flowTask", ""},
  };
  std::vector<OperationCase> cases;
  for (const auto& r : resources) {
    cases.push_back(
        {"Find" + r.name + "Query",
         [m = r.find_query](Client& c, Headers& h) { return (c.*m)(h, kQuery, nullptr); }, "GET",
         r.collection, kEncodedQuery, ""});
    // Calling through a null member pointer is undefined, so a resource without this lookup gets
    // five rows and not six.
    if (r.find_by_id != nullptr) {
      cases.push_back(
          {"Find" + r.name + "ById",
           [m = r.find_by_id](Client& c, Headers& h) { return (c.*m)(h, "i-1", nullptr); }, "GET",
           r.find_item + "/i-1", "", ""});
    }
    cases.push_back({"Save" + r.name,
                     [m = r.save](Client& c, Headers& h) { return (c.*m)(h, kData, nullptr); },
                     "POST", r.collection, "", kDataBody});
    cases.push_back({"Del" + r.name + "ById",
                     [m = r.del_by_id](Client& c, Headers& h) { return (c.*m)(h, "i-1", nullptr); },
                     "DELETE", r.item + "/i-1", "", ""});
    cases.push_back(
        {"Update" + r.name + "ById",
         [m = r.update_by_id](Client& c, Headers& h) { return (c.*m)(h, "i-1", kData, nullptr); },
         "PATCH", r.item + "/i-1", "", kDataBody});
    cases.push_back(
        {"Replace" + r.name + "ById",
         [m = r.replace_by_id](Client& c, Headers& h) { return (c.*m)(h, "i-1", kData, nullptr); },
         "PUT", r.item + "/i-1", "", kDataBody});
  }
  // The literals hold the irregular spots of the interface. SaveManyExt puts the table before
  // "many" (/core/ext/t/many), while UpdateManyExt and DelManyExt put it after (/core/ext/many/t).
  // The archive flag comes ahead of the encoded query, and it is sent even when false. A table may
  // also be given as a number, where 2.5 has to appear in the path as 2.5.
  const std::vector<OperationCase> others = {
      {"FindTagsById", [](Client& c, Headers& h) { return c.FindTagsById(h, "i-1", nullptr); },
       "GET", "/core/node/tag/i-1", "", ""},
      {"FindGatewayByType",
       [](Client& c, Headers& h) { return c.FindGatewayByType(h, "t1", nullptr); }, "GET",
       "/gateway/gateway/type/t1", "", ""},
      {"FindDepartmentById",
       [](Client& c, Headers& h) { return c.FindDepartmentById(h, "i-1", nullptr); }, "GET",
       "/core/department/i-1", "", ""},
      {"FindWarnQuery",
       [](Client& c, Headers& h) { return c.FindWarnQuery(h, true, kQuery, nullptr); }, "GET",
       "/warning/warning", std::string("archive=true&") + kEncodedQuery, ""},
      {"FindWarnById",
       [](Client& c, Headers& h) { return c.FindWarnById(h, "i-1", false, nullptr); }, "GET",
       "/warning/warning/i-1", "archive=false", ""},
      {"SaveWarn", [](Client& c, Headers& h) { return c.SaveWarn(h, kData, true, nullptr); },
       "POST", "/warning/warning", "archive=true", kDataBody},
      {"DelWarnById", [](Client& c, Headers& h) { return c.DelWarnById(h, "i-1", false, nullptr); },
       "DELETE", "/warning/warning/i-1", "archive=false", ""},
      {"UpdateWarnById",
       [](Client& c, Headers& h) { return c.UpdateWarnById(h, "i-1", true, kData, nullptr); },
       "PATCH", "/warning/warning/i-1", "archive=true", kDataBody},
      {"ReplaceWarnById",
       [](Client& c, Headers& h) { return c.ReplaceWarnById(h, "i-1", false, kData, nullptr); },
       "PUT", "/warning/warning/i-1", "archive=false", kDataBody},
      {"GetLatest", [](Client& c, Headers& h) { return c.GetLatest(h, kQuery, nullptr); }, "GET",
       "/core/data/latest", kEncodedQuery, ""},
      {"PostLatest", [](Client& c, Headers& h) { return c.PostLatest(h, kQuery, nullptr); }, "POST",
       "/core/data/latest", "", kQueryBody},
      {"GetQuery", [](Client& c, Headers& h) { return c.GetQuery(h, kQuery, nullptr); }, "GET",
       "/core/data/query", kEncodedQuery, ""},
      {"PostQuery", [](Client& c, Headers& h) { return c.PostQuery(h, kQuery, nullptr); }, "POST",
       "/core/data/query", "", kQueryBody},
      {"FindExtQuery",
       [](Client& c, Headers& h) { return c.FindExtQuery(h, "t", kQuery, nullptr); }, "GET",
       "/core/ext/t", kEncodedQuery, ""},
      {"SaveExt", [](Client& c, Headers& h) { return c.SaveExt(h, "t", kData, nullptr); }, "POST",
       "/core/ext/t", "", kDataBody},
      {"SaveManyExt", [](Client& c, Headers& h) { return c.SaveManyExt(h, "t", kData, nullptr); },
       "POST", "/core/ext/t/many", "", kDataBody},
      {"FindExtById", [](Client& c, Headers& h) { return c.FindExtById(h, "t", "i-1", nullptr); },
       "GET", "/core/ext/t/i-1", "", ""},
      {"DelExtById", [](Client& c, Headers& h) { return c.DelExtById(h, "t", "i-1", nullptr); },
       "DELETE", "/core/ext/t/i-1", "", ""},
      {"DelExtAll", [](Client& c, Headers& h) { return c.DelExtAll(h, "t", nullptr); }, "DELETE",
       "/core/ext/t", "", ""},
      {"DelExtAll of a number", [](Client& c, Headers& h) { return c.DelExtAll(h, 42, nullptr); },
       "DELETE", "/core/ext/42", "", ""},
      {"DelExtAll of a fraction",
       [](Client& c, Headers& h) { return c.DelExtAll(h, 2.5, nullptr); }, "DELETE",
       "/core/ext/2.5", "", ""},
      {"UpdateExtById",
       [](Client& c, Headers& h) { return c.UpdateExtById(h, "t", "i-1", kData, nullptr); },
       "PATCH", "/core/ext/t/i-1", "", kDataBody},
      {"ReplaceExtById",
       [](Client& c, Headers& h) { return c.ReplaceExtById(h, "t", "i-1", kData, nullptr); }, "PUT",
       "/core/ext/t/i-1", "", kDataBody},
      {"UpdateManyExt",
       [](Client& c, Headers& h) { return c.UpdateManyExt(h, "t", kQuery, kData, nullptr); },
       "PATCH", "/core/ext/many/t", kEncodedQuery, kDataBody},
      {"DelManyExt", [](Client& c, Headers& h) { return c.DelManyExt(h, "t", kQuery, nullptr); },
       "DELETE", "/core/ext/many/t", kEncodedQuery, ""},
      {"ChangeCommand",
       [](Client& c, Headers& h) { return c.ChangeCommand(h, "d1", kData, nullptr); }, "POST",
       "/driver/driver/d1/command", "", kDataBody},
  };
  cases.insert(cases.end(), others.begin(), others.end());
  return cases;
}

class OperationsTest : public ApiTest {};

TEST_F(OperationsTest, EveryOperationReachesItsMethodAndPath) {
  auto client = MakeClient();
  const auto cases = AllOperations();
  // Twelve resources with six operations each, less the FlowTask lookup, plus the 26 rows written
  // by hand: 72 - 1 + 26 = 97. The sum catches a row that gets lost; adding an operation means
  // changing it.
  EXPECT_EQ(cases.size(), 12u * 6 - 1 + 26);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = SendOne(*client, c.call);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.raw_path, c.raw_path);
    EXPECT_EQ(request.raw_query, c.raw_query);
    EXPECT_EQ(request.body, c.body);
    // Handed to a generic verb: token and fixed headers are there.
    EXPECT_EQ(request.Header("Authorization"), "Bearer token-p1");
    EXPECT_EQ(request.Header("Request-Type"), "service");
    // The configuration names a host here, so every service is addressed there and not at its
    // default endpoint.
    EXPECT_EQ(request.Header("Host"), http_->host());
  }
}

TEST_F(OperationsTest, OperationsReturnTheVerbsErrors) {
  auto client = MakeClient();
  // The body of an error reply becomes the message without its trailing newline: "conflict\n" is
  // reported as "conflict".
  http_->Reply({409, "text/plain", "conflict\n"});
  Headers headers = ProjectHeaders();
  auto status = client->SaveUser(headers, kData, nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "conflict");

  http_->Reply({200, "application/json", R"({"name":"n"})"});
  json::Value result;
  // A new map, since the failed save has already written into the first one.
  Headers again = ProjectHeaders();
  ASSERT_TRUE(client->FindModelById(again, "m1", &result).has_value());
  EXPECT_EQ(result, (json::Value{{"name", "n"}}));
}

TEST_F(OperationsTest, IdsStayInsideTheirPathSegment) {
  struct Case {
    std::string name;
    Call call;
    std::string raw_path;  // empty: refused before any request
  };
  // A slash or question mark inside an id would otherwise start a new segment or the query. A lone
  // "." or ".." cannot be cured by encoding, since URL handling treats it as a step in the path,
  // so it is refused. "../x" is accepted because its slash is encoded: ..%2Fx is one ordinary
  // segment. The "é" is two bytes in UTF-8, hence %C3%A9.
  const std::vector<Case> cases = {
      {"space", [](Client& c, Headers& h) { return c.FindUserById(h, "a b", nullptr); },
       "/core/user/a%20b"},
      {"slash", [](Client& c, Headers& h) { return c.FindUserById(h, "a/b", nullptr); },
       "/core/user/a%2Fb"},
      {"question mark", [](Client& c, Headers& h) { return c.DelNodeById(h, "a?b", nullptr); },
       "/core/node/a%3Fb"},
      {"utf-8", [](Client& c, Headers& h) { return c.FindUserById(h, "é", nullptr); },
       "/core/user/%C3%A9"},
      {"table with slash",
       [](Client& c, Headers& h) { return c.FindExtById(h, "../x", "1", nullptr); },
       "/core/ext/..%2Fx/1"},
      {"dot dot", [](Client& c, Headers& h) { return c.FindUserById(h, "..", nullptr); }, ""},
      {"dot", [](Client& c, Headers& h) { return c.DelExtAll(h, ".", nullptr); }, ""},
      {"dot dot id of a table",
       [](Client& c, Headers& h) { return c.DelExtById(h, "t", "..", nullptr); }, ""},
      {"dot dot type", [](Client& c, Headers& h) { return c.FindGatewayByType(h, "..", nullptr); },
       ""},
      {"dot dot driver",
       [](Client& c, Headers& h) {
         // DriverConfig returns a body and not a Status; only its success or error is kept so that
         // it fits the Call type.
         auto body = c.DriverConfig(h, "..", "s");
         return body ? errors::Ok() : errors::Fail(body.error());
       },
       ""},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->ClearRequests();
    Headers headers = ProjectHeaders();
    auto status = c.call(*client, headers);
    auto requests = http_->Requests();
    // A refusal needs both signs: an error for the caller and nothing at the server.
    if (c.raw_path.empty()) {
      EXPECT_FALSE(status.has_value());
      EXPECT_TRUE(requests.empty());
    } else {
      ASSERT_TRUE(status.has_value()) << status.error().Message();
      ASSERT_EQ(requests.size(), 1u);
      EXPECT_EQ(requests[0].raw_path, c.raw_path);
    }
  }
}

TEST_F(OperationsTest, QueryEncodingFailsBeforeTheTokenLookup) {
  // JSON has no notation for NaN, so this query cannot be encoded.
  const json::Value bad = {{"n", std::nan("")}};
  auto client = MakeClient();
  // No token is stored for this project, so a lookup would end in the Redis nil error. Getting a
  // different error shows that the encoding was tried first.
  Headers headers = ProjectHeaders("no-token-stored");
  auto status = client->FindUserQuery(headers, bad, nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(status.error().IsRedisNil()) << status.error().Message();
  Headers warn = ProjectHeaders("no-token-stored");
  auto warned = client->FindWarnQuery(warn, false, bad, nullptr);
  ASSERT_FALSE(warned.has_value());
  EXPECT_FALSE(warned.error().IsRedisNil());
  // Nothing was added to the caller's map: the procedure never started.
  EXPECT_EQ(headers, ProjectHeaders("no-token-stored"));
  Headers project;
  // Without a base token this operation reports 200 and no error, so the 400 shows that here too
  // the encoding comes before the token.
  auto code = client->FindProjectQuery(project, std::chrono::milliseconds(0), bad, nullptr);
  EXPECT_EQ(code.status_code, 400);
  EXPECT_TRUE(code.error.has_value());
  EXPECT_TRUE(http_->Requests().empty());
}

TEST_F(OperationsTest, EmptyHostUsesEachServicesDefaultEndpoint) {
  // FindProjectQuery takes this token and not a project's; without it that row would send no
  // request.
  StoreToken("baseToken", "Bearer", Now() + 3600, "base");
  const std::string target = "127.0.0.1:" + std::to_string(http_->port());
  ClientOptions options;
  // Each service expected below needs its entry; one left out would be looked up as a real host
  // name.
  for (const char* service : {"core", "event", "warning", "gateway", "driver", "flow", "spm"}) {
    options.connect_to.push_back(std::string(service) + ":9000:" + target);
  }
  auto client = NewClient(redis_, ConfigFor(""), options);
  struct Case {
    std::string name;
    Call call;
    // The Host header that must arrive. It is the only trace of the chosen endpoint, because all
    // connections end at the same server.
    std::string host;
  };
  const std::vector<Case> cases = {
      {"SaveEvent", [](Client& c, Headers& h) { return c.SaveEvent(h, kData, nullptr); },
       "event:9000"},
      {"SaveHandler", [](Client& c, Headers& h) { return c.SaveHandler(h, kData, nullptr); },
       "event:9000"},
      {"SaveUser", [](Client& c, Headers& h) { return c.SaveUser(h, kData, nullptr); },
       "core:9000"},
      {"FindDepartmentById",
       [](Client& c, Headers& h) { return c.FindDepartmentById(h, "1", nullptr); }, "core:9000"},
      {"FindExtQuery",
       [](Client& c, Headers& h) { return c.FindExtQuery(h, "t", kQuery, nullptr); }, "core:9000"},
      {"SaveWarn", [](Client& c, Headers& h) { return c.SaveWarn(h, kData, false, nullptr); },
       "warning:9000"},
      {"FindGatewayByType",
       [](Client& c, Headers& h) { return c.FindGatewayByType(h, "t", nullptr); }, "gateway:9000"},
      {"SaveFlowTask", [](Client& c, Headers& h) { return c.SaveFlowTask(h, kData, nullptr); },
       "flow:9000"},
      {"FindFlowTaskById",
       [](Client& c, Headers& h) {
         // The status code is dropped and the optional error turned into a Status, so that the
         // operation fits the Call type.
         auto code = c.FindFlowTaskById(h, "7", nullptr);
         return code.error ? errors::Fail(*code.error) : errors::Ok();
       },
       "flow:9000"},
      {"ChangeCommand",
       [](Client& c, Headers& h) { return c.ChangeCommand(h, "d", kData, nullptr); },
       "driver:9000"},
      {"DriverConfig",
       [](Client& c, Headers& h) {
         auto body = c.DriverConfig(h, "d", "s");
         return body ? errors::Ok() : errors::Fail(body.error());
       },
       "driver:9000"},
      {"FindProjectQuery",
       [](Client& c, Headers& h) {
         auto code = c.FindProjectQuery(h, std::chrono::seconds(5), kQuery, nullptr);
         return code.error ? errors::Fail(*code.error) : errors::Ok();
       },
       "spm:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SendOne(*client, c.call).Header("Host"), c.host);
  }
}

TEST_F(OperationsTest, FindFlowTaskByIdReportsTheStatus) {
  struct Case {
    std::string name;
    std::string project;
    CannedReply reply;
    int status;
    // When absent, the row expects no error, unless the status is 400: then an error must be there
    // but its text is left open.
    std::optional<std::string> error;
    // What the caller's variable must hold afterwards.
    json::Value result;
  };
  // A marker that no reply here contains. It tells a result that was left alone from one
  // overwritten with null, as in the "null record" row.
  const json::Value untouched = "untouched";
  // The reported status is the platform's own, except that a 200 whose body is no record turns
  // into 400. For example, the body 7 is valid JSON but a number, so it is an error and the result
  // stays untouched. A 200 with nothing but white space counts as a success without a record. Of
  // the other codes, 204 passes without an error, while 206 is an error with its body as the text.
  const Case cases[] = {
      {"existing task",
       "p1",
       {200, "application/json", R"({"id":"7"})"},
       200,
       std::nullopt,
       json::Value{{"id", "7"}}},
      {"empty record",
       "p1",
       {200, "application/json", "{}"},
       200,
       std::nullopt,
       json::Value::object()},
      {"no content", "p1", {204, "", ""}, 204, std::nullopt, untouched},
      // A 200 is read whatever its content type: the record of an existing task
      // must never pass for "no task".
      {"record as text/plain",
       "p1",
       {200, "text/plain", R"({"id":"7"})"},
       200,
       std::nullopt,
       json::Value{{"id", "7"}}},
      {"null record", "p1", {200, "text/html", " null\n"}, 200, std::nullopt, json::Value()},
      {"empty 200", "p1", {200, "text/plain", " \r\n"}, 200, std::nullopt, untouched},
      {"200 array",
       "p1",
       {200, "application/json", "[1]"},
       400,
       "json: cannot unmarshal array into a flow task record",
       untouched},
      {"200 text", "p1", {200, "text/plain", "ok"}, 400, std::nullopt, untouched},
      {"200 number",
       "p1",
       {200, "text/plain", "7"},
       400,
       "json: cannot unmarshal number into a flow task record",
       untouched},
      {"unknown task",
       "p1",
       {404, "text/plain", "flow task not found\n"},
       404,
       "flow task not found",
       untouched},
      {"refused", "p1", {500, "text/plain", "boom"}, 500, "boom", untouched},
      {"partial", "p1", {206, "text/plain", "part"}, 206, "part", untouched},
      {"no token", "unknown", {}, 400, "redis: nil", untouched},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the count of exactly one request per case.
    http_->ClearRequests();
    http_->Reply(c.reply);
    Headers headers = ProjectHeaders(c.project);
    // Set anew for each case, or a record from an earlier row could pass for this one's.
    json::Value result = untouched;
    auto code = client->FindFlowTaskById(headers, "7", &result);
    EXPECT_EQ(code.status_code, c.status);
    // A 400 always carries an error; its text is checked where the case names it.
    ASSERT_EQ(code.error.has_value(), c.error.has_value() || c.status == 400);
    if (c.error) {
      EXPECT_EQ(code.error->Message(), *c.error);
    }
    EXPECT_EQ(result, c.result);
    auto requests = http_->Requests();
    // The lookup stops at the missing token, so there is no request to inspect; going on would
    // index an empty list.
    if (c.project == "unknown") {
      EXPECT_TRUE(requests.empty());
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].raw_path, "/flow/flowTask/7");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-p1");
    // The fixed headers are sent on a GET too, although it has no body.
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  }
}

TEST_F(OperationsTest, FindFlowTaskByIdTransportFailureIs400) {
  auto client = NewClient(redis_, ConfigFor(ClosedHost()));
  Headers headers = ProjectHeaders();
  // No HTTP status exists when the exchange fails, so 400 stands in for it and the error carries
  // the cause.
  auto code = client->FindFlowTaskById(headers, "7", nullptr);
  EXPECT_EQ(code.status_code, 400);
  ASSERT_TRUE(code.error.has_value());
  EXPECT_FALSE(code.error->Message().empty());

  // A reply that does not decode is a failed exchange too.
  http_->Reply({200, "application/json", "{broken"});
  json::Value result;
  Headers fresh = ProjectHeaders();
  auto broken = MakeClient()->FindFlowTaskById(fresh, "7", &result);
  EXPECT_EQ(broken.status_code, 400);
  EXPECT_TRUE(broken.error.has_value());
  http_->Reply({});
}

// Which failed lookups mean "the platform or Redis was unavailable" (worth a
// later retry) and which are about the request itself: decided here, where the
// cause is known, and kept by the error for the job handler.
TEST_F(OperationsTest, FailedLookupsTellAnOutageFromABadRequest) {
  // A token is stored but its JSON breaks off. Reading it again would give the same text, so it is
  // not counted as an outage.
  StoreRawToken("broken", "{\"accessToken\":");
  struct Case {
    std::string name;
    std::string host;  // empty: the recording server
    std::string project;
    CannedReply reply;
    bool unavailable;
  };
  // The whole range from 500 up to 599 counts as an outage, assigned code or not, as does a
  // connection that gives no reply. A 4xx, an unreadable record and a missing or unreadable token
  // do not, since repeating the request would not help.
  const Case cases[] = {
      {"no reply at all", ClosedHost(), "p1", {}, true},
      {"500", "", "p1", {500, "text/plain", "boom"}, true},
      {"503", "", "p1", {503, "text/plain", "busy"}, true},
      {"599", "", "p1", {599, "text/plain", "odd"}, true},
      {"400", "", "p1", {400, "text/plain", "bad id"}, false},
      {"403", "", "p1", {403, "text/plain", "forbidden"}, false},
      {"record unreadable", "", "p1", {200, "application/json", "{broken"}, false},
      {"no token for the project", "", "unknown", {}, false},
      {"token unreadable", "", "broken", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->Reply(c.reply);
    // A row with its own host needs a client configured for it; the others use the recording
    // server.
    auto client = c.host.empty() ? MakeClient() : NewClient(redis_, ConfigFor(c.host));
    Headers headers = ProjectHeaders(c.project);
    auto code = client->FindFlowTaskById(headers, "7", nullptr);
    ASSERT_TRUE(code.error.has_value());
    EXPECT_EQ(code.error->IsUnavailable(), c.unavailable) << code.error->Message();
    // The generic verbs judge the same way.
    Headers again = ProjectHeaders(c.project);
    Url url = UrlOf("x");
    // The generic verbs take the host from the URL, so the client's configuration alone would not
    // redirect this call.
    if (!c.host.empty()) url.host = c.host;
    // A target is passed so that Get has to decode the reply, which the unreadable-record row
    // needs in order to fail. The lookup above had no target and must report that row as an error
    // all the same.
    json::Value target;
    auto status = client->Get(url, again, &target);
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().IsUnavailable(), c.unavailable) << status.error().Message();
  }
  http_->Reply({});
}

TEST_F(OperationsTest, DriverConfigReturnsTheRawBodyOfA200) {
  struct Case {
    CannedReply reply;
    // Absent when the call must fail; the error field then holds the full message.
    std::optional<std::string> body;
    std::string error;
  };
  // Only a 200 succeeds; even 201 and 204 are errors. A successful body is returned byte for byte,
  // white space included and JSON undecoded, whereas the error text trims it: " down \n" becomes
  // "down". The message gives the request status and then the response, which is empty for the
  // 204.
  const Case cases[] = {
      {{200, "text/plain", " raw\nconfig "}, " raw\nconfig ", ""},
      {{200, "application/json", R"({"a":1})"}, R"({"a":1})", ""},
      {{200, "", ""}, "", ""},
      {{204, "", ""}, std::nullopt, "请求状态:204,响应:"},
      {{201, "text/plain", "made"}, std::nullopt, "请求状态:201,响应:made"},
      {{500, "text/plain", " down \n"}, std::nullopt, "请求状态:500,响应:down"},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    http_->ClearRequests();
    http_->Reply(c.reply);
    // Starts with a different Content-Type, so that the checks below can show it being replaced in
    // the map and on the wire.
    Headers headers = {{"x-request-project", "p1"}, {"Content-Type", "text/plain"}};
    auto body = client->DriverConfig(headers, "d1", "s1");
    ASSERT_EQ(body.has_value(), c.body.has_value());
    if (c.body) {
      EXPECT_EQ(*body, *c.body);
    } else {
      EXPECT_EQ(body.error().Message(), c.error);
    }
    // The fixed headers replace the caller's.
    EXPECT_EQ(headers["Content-Type"], "application/json");
    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].raw_path, "/driver/driver/d1/s1/config");
    EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].Header("Request-Type"), "service");
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-p1");
  }

  // With no project in the map, the client falls back to "default" and writes that name into the
  // map. No token is stored under it, hence the nil error.
  Headers none;
  auto missing = client->DriverConfig(none, "d1", "s1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "redis: nil");
  EXPECT_EQ(none["x-request-project"], "default");
}

TEST_F(OperationsTest, FindProjectQueryUsesTheBaseToken) {
  auto client = MakeClient();
  json::Value result = "untouched";
  Headers headers;
  // A missing base token is reported as 200 without an error, and nothing is sent. The status
  // alone therefore does not tell the caller that a query took place; only the untouched result
  // shows it.
  auto absent = client->FindProjectQuery(headers, std::chrono::seconds(5), kQuery, &result);
  EXPECT_EQ(absent.status_code, 200);
  EXPECT_FALSE(absent.error.has_value());
  EXPECT_EQ(result, "untouched");
  EXPECT_TRUE(http_->Requests().empty());

  // The client built before this point has to find the new token, so the earlier miss must not
  // stick to it.
  StoreToken("baseToken", "Bearer", Now() + 3600, "base");
  struct Case {
    CannedReply reply;
    int status;
    std::optional<std::string> error;
    json::Value result;
  };
  // Unlike FindFlowTaskById, a 204 is an error here, with an empty text. The text of a refusal is
  // trimmed: " denied\n" becomes "denied".
  const Case cases[] = {
      {{200, "application/json", R"([{"id":"p"}])"},
       200,
       std::nullopt,
       json::Value::array({{{"id", "p"}}})},
      {{401, "text/plain", " denied\n"}, 401, "denied", "untouched"},
      {{204, "", ""}, 204, "", "untouched"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    http_->ClearRequests();
    http_->Reply(c.reply);
    json::Value result = "untouched";
    Headers headers;
    auto code = client->FindProjectQuery(headers, std::chrono::seconds(5), kQuery, &result);
    EXPECT_EQ(code.status_code, c.status);
    // A 400 always carries an error; its text is checked where the case names it.
    ASSERT_EQ(code.error.has_value(), c.error.has_value() || c.status == 400);
    if (c.error) {
      EXPECT_EQ(code.error->Message(), *c.error);
    }
    EXPECT_EQ(result, c.result);
    // The token is the only thing added to the map: no project and none of the fixed headers. The
    // loop below checks the same on the wire.
    EXPECT_EQ(headers, (Headers{{"Authorization", "Bearer base"}}));
    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].raw_path, "/spm/project");
    EXPECT_EQ(requests[0].raw_query, kEncodedQuery);
    for (const char* name : {"x-request-project", "Content-Type", "Accept", "Request-Type"}) {
      EXPECT_FALSE(requests[0].HasHeader(name)) << name;
    }
  }

  // This is valid JSON but not an object, so the token is found and cannot be read. Unlike the
  // missing token, that is reported as 400.
  StoreRawToken("baseToken", "[]");
  auto client2 = MakeClient();
  Headers more;
  auto broken = client2->FindProjectQuery(more, std::chrono::seconds(5), kQuery, nullptr);
  EXPECT_EQ(broken.status_code, 400);
  ASSERT_TRUE(broken.error.has_value());
  // Only the prefix, which says that the token could not be parsed, is compared; the detail after
  // it is left open.
  EXPECT_TRUE(broken.error->Message().starts_with("token解析错误: "));
}

TEST_F(OperationsTest, FindProjectQueryTimeLimit) {
  StoreToken("baseToken", "Bearer", Now() + 3600, "base");
  auto client = MakeClient();
  // The reply takes 1.5 s and the limit passed below is zero. The call must wait for it, so zero
  // means no limit and not one that has already run out.
  http_->Reply({.status = 200, .body = R"({"ok":true})", .delay = std::chrono::milliseconds(1500)});
  json::Value result;
  Headers unlimited;
  auto waited = client->FindProjectQuery(unlimited, std::chrono::milliseconds(0), kQuery, &result);
  EXPECT_EQ(waited.status_code, 200);
  EXPECT_EQ(result, (json::Value{{"ok", true}}));

  // The reply comes ten times later than the 300 ms limit, so the call cannot succeed by chance on
  // a slow machine.
  http_->Reply({.status = 200, .body = "{}", .delay = std::chrono::milliseconds(3000)});
  Headers limited;
  auto timed_out =
      client->FindProjectQuery(limited, std::chrono::milliseconds(300), kQuery, nullptr);
  // Running out of time is reported as 500, apart from the 400 that this operation gives for a
  // query it cannot encode or a token it cannot read.
  EXPECT_EQ(timed_out.status_code, 500);
  EXPECT_TRUE(timed_out.error.has_value());
  http_->Reply({});
}

}  // namespace
}  // namespace fennick::api
