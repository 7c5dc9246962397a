// The limits every platform exchange keeps, whatever the platform does: the
// calling thread's job deadline, the reply-body and connect limits, and a POST
// or PATCH put on the wire at most once.
#include <chrono>
#include <string>
#include <thread>

#include "service/api/deadline.h"
#include "tests/service/api/api_fixture.h"
#include "tests/support/net/silent_listener.h"
#include "tests/support/platform/platform_stub.h"

namespace fennick::api {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::CannedReply;

// Runs the API client against local servers that delay, oversize or drop their replies, and checks
// the error text together with the number of requests that arrived. A DeadlineScope limits the
// calling thread until the scope ends, so the tests open it around the call, after the client has
// been built. LimitsTest sets canned replies on the fixture's recording server, and a canned reply
// stays in force until the next Reply. SendOnceTest starts a platform stub that keeps the records
// it stores, which makes a repeated save visible as a duplicate.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(DeadlineScopeTest, InnerScopesOnlyNarrowAndEndsComeBack) {
  const auto now = Clock::now();
  EXPECT_FALSE(CurrentDeadline());
  {
    DeadlineScope outer(now + std::chrono::seconds(10));
    EXPECT_EQ(CurrentDeadline(), now + std::chrono::seconds(10));
    {
      // Asking for 20 s under an outer 10 s keeps 10 s, and asking for 1 s gives 1 s: the earlier
      // of the two wins. The exact comparisons work because every deadline is computed from the
      // same reading of the clock.
      DeadlineScope later(now + std::chrono::seconds(20));
      EXPECT_EQ(CurrentDeadline(), now + std::chrono::seconds(10));
      DeadlineScope sooner(now + std::chrono::seconds(1));
      EXPECT_EQ(CurrentDeadline(), now + std::chrono::seconds(1));
    }
    EXPECT_EQ(CurrentDeadline(), now + std::chrono::seconds(10));
    // Starts out true so that the check fails if the thread never writes it. The join comes before
    // the read, so there is no race on the variable.
    bool other_thread_has_one = true;
    std::thread([&] { other_thread_has_one = CurrentDeadline().has_value(); }).join();
    EXPECT_FALSE(other_thread_has_one);
  }
  EXPECT_FALSE(CurrentDeadline());
}

class LimitsTest : public ApiTest {};

TEST_F(LimitsTest, ExchangesEndByTheThreadsDeadline) {
  struct Case {
    std::string name;
    std::int64_t api_timeout;  // seconds; 0: the default of 60, negative: none
    // Counted from the start of the case; a negative value is a deadline that has already passed.
    milliseconds deadline_in;
    milliseconds reply_delay;
    bool ok;
    std::string message;  // a part of the error
    // Requests the server must have recorded: 1 even when the wait for the reply was cut short, 0
    // when the client refused before sending.
    std::size_t sent;
  };
  // In the third row the reply needs 3 s, the deadline is 20 s away and the API limit is 1 s, so
  // the call ends after about 1 s with the plain timeout text.
  const Case cases[] = {
      {"deadline before the api limit", 0, milliseconds(300), milliseconds(3000), false,
       "job deadline reached: ", 1},
      {"deadline without an api limit", -1, milliseconds(300), milliseconds(3000), false,
       "job deadline reached: ", 1},
      {"api limit before the deadline", 1, milliseconds(20000), milliseconds(3000), false,
       "timed out", 1},
      {"reply in time", 0, milliseconds(20000), milliseconds(0), true, "", 1},
      {"no time left", 0, milliseconds(-1), milliseconds(0), false,
       "job deadline reached before the request", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded requests are counted per case, so those of the case before must go first.
    http_->ClearRequests();
    http_->Reply({.status = 200, .body = "{}", .delay = c.reply_delay});
    auto client = MakeClient(c.api_timeout);
    Headers headers = ProjectHeaders();
    // Read after the client is built, so that its construction uses up none of the 300 ms. The
    // deadline and the elapsed time share this origin.
    const auto start = Clock::now();
    errors::Status status;
    {
      DeadlineScope scope(start + c.deadline_in);
      status = client->Get(UrlOf("x"), headers, nullptr);
    }
    const auto elapsed = Clock::now() - start;
    ASSERT_EQ(status.has_value(), c.ok) << (status ? "" : status.error().Message());
    if (!c.ok) {
      EXPECT_TRUE(Contains(status.error().Message(), c.message)) << status.error().Message();
      // Both limits end in a timeout, but only the thread's deadline may be reported as the job's.
      if (c.name == "api limit before the deadline") {
        EXPECT_FALSE(Contains(status.error().Message(), "job deadline"));
      }
    }
    EXPECT_EQ(http_->Requests().size(), c.sent);
    // The reply would have come after 3 s; every limit here ends the wait well before.
    EXPECT_LT(elapsed, milliseconds(2500));
  }
  http_->Reply({});
}

TEST_F(LimitsTest, DeadlineHoldsOnlyOnItsOwnThreadAndWhileItLives) {
  auto client = MakeClient();
  {
    // The same client serves both threads, so a different outcome can only come from the thread
    // that owns the scope.
    DeadlineScope passed(Clock::now() - milliseconds(1));
    bool other_ok = false;
    std::thread([&] {
      Headers headers = ProjectHeaders();
      other_ok = client->Get(UrlOf("x"), headers, nullptr).has_value();
    }).join();
    EXPECT_TRUE(other_ok);
    Headers headers = ProjectHeaders();
    EXPECT_FALSE(client->Get(UrlOf("x"), headers, nullptr).has_value());
  }
  // The refusal above must leave nothing behind in the client: once the scope has ended, the same
  // client works again.
  Headers headers = ProjectHeaders();
  EXPECT_TRUE(client->Get(UrlOf("x"), headers, nullptr).has_value());
}

TEST_F(LimitsTest, ReplyBodyBeyondTheLimitIsRefused) {
  // This is 1048576 bytes, the number written out in the error text checked below; change both
  // together.
  constexpr std::int64_t kLimit = 1 << 20;
  struct Case {
    std::string name;
    std::size_t size;
    // A chunked reply announces no length up front, so going past the limit can only be noticed
    // while the body arrives.
    bool chunked;
    bool ok;
  };
  const Case cases[] = {
      {"length at the limit", kLimit, false, true},
      {"length past the limit", kLimit + 1, false, false},
      {"chunked at the limit", kLimit, true, true},
      {"chunked past the limit", kLimit + 1, true, false},
      {"chunked far past the limit", 8 * kLimit, true, false},
  };
  auto client = MakeClient(0, {.max_reply_body = kLimit});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->Reply({.status = 200,
                  .content_type = "text/plain",
                  .body = std::string(c.size, 'x'),
                  .chunked = c.chunked});
    Headers headers = ProjectHeaders();
    auto response = client->GetResp(UrlOf("x"), headers, nullptr);
    ASSERT_EQ(response.has_value(), c.ok) << (response ? "" : response.error().Message());
    if (c.ok) {
      // The limit is inclusive: a body of exactly 1048576 bytes comes through whole.
      EXPECT_EQ(response->body.size(), c.size);
    } else {
      EXPECT_TRUE(Contains(response.error().Message(), "reply body exceeds 1048576 bytes"))
          << response.error().Message();
      // The platform did answer: no outage.
      EXPECT_FALSE(response.error().IsUnavailable());
    }
  }
  // The connection of a refused reply is not used again by mistake.
  http_->Reply({.status = 200, .body = R"({"a":1})"});
  Headers headers = ProjectHeaders();
  json::Value result;
  ASSERT_TRUE(client->Get(UrlOf("x"), headers, &result).has_value());
  EXPECT_EQ(result, (json::Value{{"a", 1.0}}));
  http_->Reply({});
}

TEST_F(LimitsTest, ConnectingEndsAtTheConnectLimit) {
  auto silent = testsupport::SilentListener::Start();
  ASSERT_NE(silent, nullptr);
  // No limit of the exchange's own: only the connect limit ends the wait.
  auto client =
      NewClient(redis_, ConfigFor(silent->host(), -1), {.connect_time_limit = milliseconds(300)});
  // UrlOf points at the recording server, so the host has to be replaced as well as the one in the
  // configuration.
  Url url = UrlOf("x");
  url.host = silent->host();
  Headers headers = ProjectHeaders();
  // A safety net for the code before the connect limit: without it the attempt
  // would hang until the deadline.
  DeadlineScope safety(Clock::now() + std::chrono::seconds(8));
  const auto start = Clock::now();
  auto status = client->Get(url, headers, nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_FALSE(Contains(status.error().Message(), "job deadline")) << status.error().Message();
  // Lies between the 300 ms connect limit and the 8 s safety deadline, so it tells which of them
  // ended the wait and leaves room for a slow machine.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

// The platform stub stores a save and then closes the connection before any
// reply byte. libcurl would put a request whose reused connection died that way
// on the wire again; a POST or PATCH must fail instead, other verbs may retry.
class SendOnceTest : public ApiTest {
 protected:
  // The base fixture goes first. A failed assertion here makes gtest skip the test body, so the
  // tests can use the stub without checking it.
  void SetUp() override {
    ApiTest::SetUp();
    stub_ = testsupport::PlatformStub::Start();
    ASSERT_NE(stub_, nullptr);
  }
  std::unique_ptr<testsupport::PlatformStub> stub_;
};

TEST_F(SendOnceTest, NonIdempotentRequestIsNotSentAgainOnAFreshConnection) {
  struct Case {
    std::string method;
    bool sent_again;
  };
  const Case cases[] = {
      {"POST", false}, {"PATCH", false}, {"PUT", true}, {"GET", true}, {"DELETE", true},
  };
  // One client serves all rounds, because the fault only matters on a connection that is being
  // reused.
  auto client = NewClient(redis_, ConfigFor(stub_->host()), {});
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Each round gets its own id, k1 to k5, so the lookup below finds no task and answers 404.
    const std::string id = "k" + std::to_string(++round);
    // A first request opens the connection that the faulted one reuses.
    Headers warm = ProjectHeaders();
    json::Value none;
    ASSERT_EQ(client->FindFlowTaskById(warm, id, &none).status_code, 404);
    // With a count of 1 only the first matching request loses its reply; a second attempt is
    // answered normally.
    ASSERT_TRUE(stub_
                    ->SetFault({{"path", "flow/flowTask"},
                                {"method", c.method},
                                {"closeAfterStore", true},
                                {"count", 1}})
                    .has_value());

    Headers headers = ProjectHeaders();
    Url url = UrlOf("flow/flowTask");
    url.host = stub_->host();
    const json::Value record = {{"id", id}, {"type", "fillin"}};
    errors::Result<Response> response;
    if (c.method == "POST") response = client->PostResp(url, headers, record, nullptr);
    if (c.method == "PATCH") response = client->PatchResp(url, headers, record, nullptr);
    if (c.method == "PUT") response = client->PutResp(url, headers, record, nullptr);
    if (c.method == "GET") response = client->GetResp(url, headers, nullptr);
    if (c.method == "DELETE") response = client->DeleteResp(url, headers, nullptr);

    // The warm-up lookups go to /flow/flowTask/<id> and are not counted under this path. That is
    // why the GET round expects 2 requests although four lookups preceded it.
    const auto sent = stub_->WaitForRequests(c.method, "/flow/flowTask", c.sent_again ? 2 : 1,
                                             std::chrono::seconds(5));
    if (c.sent_again) {
      EXPECT_TRUE(response.has_value()) << response.error().Message();
      EXPECT_EQ(sent.size(), 2u);
    } else {
      ASSERT_FALSE(response.has_value()) << "status " << response->status_code;
      EXPECT_TRUE(Contains(response.error().Message(), "not sent again"))
          << response.error().Message();
      ASSERT_EQ(sent.size(), 1u);
      // Shows that the fault really struck, so the error above is not from some other cause.
      EXPECT_EQ(sent[0].value("closedWithoutReply", false), true);
    }
  }
  // The PUT arrived twice with the same id and must still not count as a duplicate.
  auto duplicates = stub_->Duplicates();
  ASSERT_TRUE(duplicates.has_value());
  EXPECT_TRUE(duplicates->empty()) << duplicates->dump();
}

TEST_F(SendOnceTest, SaveWhoseReplyIsLostIsStoredOnceAndReportedAsFailed) {
  auto client = NewClient(redis_, ConfigFor(stub_->host()), {});
  for (const std::string id : {"7001", "7002", "7003"}) {
    SCOPED_TRACE(id);
    Headers find = ProjectHeaders();
    json::Value existing = json::Value::object();
    ASSERT_EQ(client->FindFlowTaskById(find, id, &existing).status_code, 404);
    ASSERT_TRUE(stub_
                    ->SetFault({{"path", "flow/flowTask"},
                                {"method", "POST"},
                                {"closeAfterStore", true},
                                {"count", 1}})
                    .has_value());
    Headers save = ProjectHeaders();
    auto saved = client->SaveFlowTask(save, json::Value{{"id", id}}, &existing);
    EXPECT_FALSE(saved.has_value());
  }
  // Three ids with one POST each; any resend would raise the count above 3.
  EXPECT_EQ(stub_->WaitForRequests("POST", "/flow/flowTask", 3, std::chrono::seconds(5)).size(),
            3u);
  auto tasks = stub_->Tasks();
  auto duplicates = stub_->Duplicates();
  ASSERT_TRUE(tasks.has_value() && duplicates.has_value());
  // All three records exist although each save was reported as failed, so a failed save does not
  // mean that nothing was stored.
  EXPECT_EQ(tasks->size(), 3u) << tasks->dump();
  EXPECT_TRUE(duplicates->empty()) << duplicates->dump();
}

}  // namespace
}  // namespace fennick::api
