// The request procedure of the platform API client against a real Redis and a
// recording HTTP server: tokens, headers, bodies, status rule, time limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "service/api/deadline.h"
#include "service/util/fiber/fiber.h"
#include "tests/service/api/api_fixture.h"
#include "tests/support/net/raw_http_server.h"

namespace fennick::api {
namespace {

using std::chrono::milliseconds;
using testsupport::CannedReply;

// Follows a client's requests from the token lookup to the judged reply. A typical test stores
// tokens, sets a canned reply, calls through a new client and checks both the returned status and
// what the server received. Tokens are cached in the client, so several tests store a second token
// between two calls: the one that is sent tells whether the client used its cache or read Redis
// again. Raw servers take over where the exact header bytes count or where the reply must come
// before the body has been read.
class ClientTest : public ApiTest {};

// Zero and empty settings take a default where there is one: Schema becomes http and Timeout 60,
// while Host stays empty. Values that are set are kept, even a negative Timeout, which has a
// meaning of its own in RequestTimeLimit.
TEST_F(ClientTest, NewClientAppliesDefaults) {
  PlatformClient client(redis_, Config{}, {});
  EXPECT_EQ(client.config().Schema, "http");
  EXPECT_EQ(client.config().Timeout, 60);
  EXPECT_EQ(client.config().Host, "");

  Config given{.Schema = "https", .Host = "h:1", .Timeout = -3};
  PlatformClient kept(redis_, given, {});
  EXPECT_EQ(kept.config().Schema, "https");
  EXPECT_EQ(kept.config().Timeout, -3);
}

TEST(RequestTimeLimitTest, DefaultWhenZeroNoneWhenNegative) {
  using std::chrono::milliseconds;
  const auto limit = [](std::int64_t seconds) {
    Config cfg;
    cfg.Timeout = seconds;
    return RequestTimeLimit(cfg);
  };
  EXPECT_EQ(limit(0), milliseconds(60000));
  EXPECT_EQ(limit(2), milliseconds(2000));
  // Zero milliseconds stands for no limit here, so it must not be mixed up with a Timeout of zero
  // seconds, which gives the default of 60000.
  EXPECT_EQ(limit(-1), milliseconds(0));
  // INT64_MAX seconds times 1000 does not fit in 64 bits; the result stops at the largest value
  // instead of wrapping to a negative one.
  EXPECT_EQ(limit(INT64_MAX), milliseconds(INT64_MAX));
}

// Each case makes two calls with a different token in Redis for each. With 5 seconds left the
// second call still sends "first" from the cache; with 4 left it reads Redis again and sends
// "second". The first call sends "first" in every case, even where that token expired 100 seconds
// ago, because what was just read is used without a further check.
TEST_F(ClientTest, CachedTokenIsUsedWhileFiveSecondsRemain) {
  struct Case {
    std::int64_t expires_in;
    std::string second_authorization;
  };
  const Case cases[] = {
      {3600, "Bearer first"}, {5, "Bearer first"},     {4, "Bearer second"},
      {0, "Bearer second"},   {-100, "Bearer second"},  // an expired token is still used once
  };
  constexpr std::int64_t kNow = 1'700'000'000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    http_->ClearRequests();
    StoreToken("p1", "Bearer", kNow + c.expires_in, "first");
    // The fixed clock keeps the remaining time at exactly expires_in. With the real clock, a
    // second passing between the two calls would turn the case of 5 into the case of 4.
    auto client = MakeClient(0, {.now = [] { return kNow; }});
    Headers first = ProjectHeaders();
    ASSERT_TRUE(client->Get(UrlOf("x"), first, nullptr).has_value());
    // The replacement is good for an hour, so whether it is sent depends only on the age of the
    // first token.
    StoreToken("p1", "Bearer", kNow + 3600, "second");
    // A call writes its Authorization into the map it is given, so the second call starts from a
    // new one.
    Headers second = ProjectHeaders();
    ASSERT_TRUE(client->Get(UrlOf("x"), second, nullptr).has_value());

    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Header("Authorization"), "Bearer first");
    EXPECT_EQ(requests[1].Header("Authorization"), c.second_authorization);
  }
}

// Three ways to have no usable token: the field is missing, its JSON is cut short, or expiresAt is
// text instead of a number. The first passes on the bare Redis nil error, which callers can
// recognise by IsRedisNil; the other two are parse errors with a prefix of their own.
TEST_F(ClientTest, TokenFailuresSendNothing) {
  StoreRawToken("broken", "{\"accessToken\":");
  StoreRawToken("wrong", R"({"expiresAt":"soon"})");
  struct Case {
    std::string project;
    std::string message_prefix;
    bool redis_nil;
  };
  const Case cases[] = {
      {"unknown", "redis: nil", true},
      {"broken", "token解析错误: ", false},
      {"wrong", "token解析错误: ", false},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    Headers headers = ProjectHeaders(c.project);
    // A marker value, to show that a failed call leaves the caller's result as it was.
    json::Value result = "untouched";
    auto status = client->Get(UrlOf("x"), headers, &result);
    ASSERT_FALSE(status.has_value()) << c.project;
    EXPECT_TRUE(status.error().Message().starts_with(c.message_prefix)) << status.error().Message();
    EXPECT_EQ(status.error().IsRedisNil(), c.redis_nil);
    // The prefix check above would also accept a longer text; for a missing field the message must
    // be exactly this.
    if (c.redis_nil) {
      EXPECT_EQ(status.error().Message(), "redis: nil");
    }
    EXPECT_EQ(result, "untouched");
    // The project header stays; nothing else was added before the failure.
    EXPECT_EQ(headers, ProjectHeaders(c.project));
  }
  // Checked once after the loop, which does not clear the requests, so it covers all three cases.
  EXPECT_TRUE(http_->Requests().empty());
}

TEST_F(ClientTest, BaseTokenFieldIsNoProjectId) {
  // The token exists and is in date, so the refusals below can only come from the name of the
  // field.
  StoreToken(kBaseTokenField, "Bearer", Now() + 3600, "base-secret");
  auto client = MakeClient();
  auto token = client->FindToken("baseToken");
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "项目ID不可用: baseToken");

  Headers headers = ProjectHeaders("baseToken");
  auto status = client->Get(UrlOf("x"), headers, nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Message(), "项目ID不可用: baseToken");
  Headers lookup = ProjectHeaders("baseToken");
  auto found = client->FindFlowTaskById(lookup, "1", nullptr);
  // This call reports the refusal as status 400 together with an error, although no request went
  // out.
  EXPECT_EQ(found.status_code, 400);
  EXPECT_TRUE(found.error.has_value());
  EXPECT_TRUE(http_->Requests().empty());

  // Other spellings are ordinary project ids, and the base credential still
  // serves the project query.
  StoreToken("BaseToken", "Bearer", Now() + 3600, "token-other");
  Headers other = ProjectHeaders("BaseToken");
  EXPECT_TRUE(client->Get(UrlOf("x"), other, nullptr).has_value());
  // The map is empty: the project query names no project and takes its token from the base field.
  Headers project;
  EXPECT_EQ(client->FindProjectQuery(project, milliseconds(5000), json::Value::object(), nullptr)
                .status_code,
            200);
  auto requests = http_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer token-other");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer base-secret");
}

// A token the platform refuses is read from Redis again on the next request, so
// a renewed one works at once; any other answer keeps the cached token.
TEST_F(ClientTest, RefusedTokenIsReadAgain) {
  using Call = std::function<void(Client&)>;
  // Get, the task lookup and the project query are each tried, so that the rule about refused
  // tokens is shown to hold for every one of them.
  const std::pair<std::string, Call> calls[] = {
      {"Get",
       [](Client& c) {
         Headers h = ProjectHeaders();
         (void)c.Get(UrlOf("x"), h, nullptr);
       }},
      {"FindFlowTaskById",
       [](Client& c) {
         Headers h = ProjectHeaders();
         (void)c.FindFlowTaskById(h, "1", nullptr);
       }},
      {"FindProjectQuery",
       [](Client& c) {
         Headers h;
         (void)c.FindProjectQuery(h, milliseconds(5000), json::Value::object(), nullptr);
       }},
  };
  struct Case {
    int status;
    std::string second_token;
  };
  // Of these answers only 401 makes the client forget its token. A 403 also refuses the request,
  // but the token stays cached, just as after 500 and 200.
  const Case cases[] = {{401, "new"}, {403, "old"}, {500, "old"}, {200, "old"}};
  for (const auto& [name, call] : calls) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + " " + std::to_string(c.status));
      // FindProjectQuery sends the base token, so the swap from "old" to "new" has to happen in
      // that field; the other two calls use the token of p1.
      const std::string field = name == "FindProjectQuery" ? kBaseTokenField : "p1";
      StoreToken(field, "Bearer", Now() + 3600, "old");
      // A new client for each case starts with an empty cache. If one were shared, the case after
      // 401 would still hold "new" and its first request would not send "old".
      auto client = MakeClient();
      http_->ClearRequests();
      http_->Reply({c.status, "text/plain", "refused"});
      call(*client);
      // Both tokens are valid for an hour, so expiry cannot be the reason for a second read; only
      // the reply to the first call can.
      StoreToken(field, "Bearer", Now() + 3600, "new");
      http_->Reply({});
      call(*client);
      auto requests = http_->Requests();
      ASSERT_EQ(requests.size(), 2u);
      EXPECT_EQ(requests[0].Header("Authorization"), "Bearer old");
      EXPECT_EQ(requests[1].Header("Authorization"), "Bearer " + c.second_token);
    }
  }
}

// A platform that refuses a large body with 401 before reading it (and closes)
// is heard: the request fails with the platform's answer, not as a connection
// closed before any reply, and the project's token is read from Redis again.
TEST_F(ClientTest, EarlyRefusalOfALargeBodyIsHeardAndDropsTheToken) {
  // The first request is answered as soon as its head has arrived, with the connection closed
  // after the reply; a later one gets a plain success. Content-Length 14 counts "token expired"
  // and its newline.
  auto platform = testsupport::RawHttpServer::Start(
      [](const testsupport::RawRequest&, int index) {
        if (index == 0) {
          return testsupport::RawReply{
              "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\n"
              "Content-Length: 14\r\n\r\ntoken expired\n",
              true};
        }
        return testsupport::RawHttpServer::Ok();
      },
      {.answer_at_head = true});
  ASSERT_NE(platform, nullptr);
  StoreToken("p1", "Bearer", Now() + 3600, "old");
  auto client = NewClient(redis_, ConfigFor(platform->host()));
  Url url = UrlOf("tasks");
  // UrlOf fills in the recording server's host, so the URL has to be pointed at this server as
  // well as the client's configuration.
  url.host = platform->host();
  Headers headers = ProjectHeaders();
  // 8 << 20 is 8 MiB, a body large enough for the refusal to arrive while it is still being sent.
  const Body large = {{"data", std::string(8 << 20, 'x')}};
  auto saved = client->Post(url, headers, large, nullptr);
  ASSERT_FALSE(saved.has_value());
  // The error text is the reply's body without its trailing newline.
  EXPECT_EQ(saved.error().Message(), "token expired");
  StoreToken("p1", "Bearer", Now() + 3600, "new");
  Headers again = ProjectHeaders();
  // Succeeds on the second reply; which token it carried is checked below in the bytes received.
  ASSERT_TRUE(client->Get(url, again, nullptr).has_value());
  const auto requests = platform->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].bytes.find("Authorization: Bearer old\r\n"), std::string::npos);
  EXPECT_NE(requests[1].bytes.find("Authorization: Bearer new\r\n"), std::string::npos);
}

// Jobs run as fibers of one thread, so a token read must never hold that
// thread. Redis is paused for two seconds: a job whose token is cached makes
// its exchange at once; jobs of a project whose token is not cached share one
// read, and each waits no longer than its own deadline (the read goes on and
// fills the cache for the jobs after them).
TEST_F(ClientTest, TokenReadsNeverHoldTheJobsThread) {
  StoreToken("cached", "Bearer", Now() + 3600, "token-cached");
  StoreToken("slow", "Bearer", Now() + 3600, "token-slow");
  auto client = MakeClient();
  {
    // Puts this project's token into the cache while Redis still answers, so that the job named
    // "cached" needs no read during the pause.
    Headers warm = ProjectHeaders("cached");
    ASSERT_TRUE(client->Get(UrlOf("warm"), warm, nullptr).has_value());
  }
  // Read before the pause, which would hold this command too. It serves as a baseline, since the
  // count already includes the read made for the warm request.
  const auto reads_before = redis_server_->Cli({"INFO", "commandstats"});
  // Takes the number after "cmdstat_hget:calls=", which is 19 characters long; atoi stops at the
  // comma behind the digits. Redis lists a command only once it has been called, so a missing
  // entry counts as 0.
  const auto count_hget = [](const std::string& info) {
    const auto at = info.find("cmdstat_hget:calls=");
    return at == std::string::npos ? 0 : std::atoi(info.c_str() + at + 19);
  };
  // Forgets the warm request, so that the final count covers the jobs and the last call alone.
  http_->ClearRequests();
  ASSERT_NE(redis_server_->Cli({"CLIENT", "PAUSE", "2000", "ALL"}).find("OK"), std::string::npos);
  const auto paused_at = std::chrono::steady_clock::now();

  fiber::Loop loop;
  std::chrono::steady_clock::duration cached_took{};
  // Needs no lock, because the jobs that append to it are fibers running on this one thread.
  std::vector<std::string> slow_errors;
  loop.Spawn([&] {
    Headers headers = ProjectHeaders("cached");
    EXPECT_TRUE(client->Get(UrlOf("cached"), headers, nullptr).has_value());
    cached_took = std::chrono::steady_clock::now() - paused_at;
  });
  for (int i = 0; i < 3; ++i) {
    loop.Spawn([&] {
      // The deadline holds for the calls made while this object is in scope. At 300 ms it passes
      // long before the pause of 2000 ms ends, so each of these jobs has to give up while its read
      // is still waiting.
      DeadlineScope deadline(std::chrono::steady_clock::now() + milliseconds(300));
      Headers headers = ProjectHeaders("slow");
      auto status = client->Get(UrlOf("slow"), headers, nullptr);
      slow_errors.push_back(status ? "" : status.error().Message());
    });
  }
  while (loop.size() > 0) loop.Turn();
  const auto all_took = std::chrono::steady_clock::now() - paused_at;

  // Both bounds lie below the 2000 ms of the pause, so neither the cached job nor the three others
  // can have waited for Redis to answer.
  EXPECT_LT(cached_took, milliseconds(1000));
  EXPECT_LT(all_took, milliseconds(1500));
  // All three jobs fail in the same way, including those that joined a read already under way.
  EXPECT_EQ(slow_errors, std::vector<std::string>(
                             3, "token查询错误: job deadline reached while waiting for Redis"));
  // After the pause the one read ends and fills the cache: the next job of that
  // project reads nothing from Redis.
  std::this_thread::sleep_for(milliseconds(2500) - all_took);
  // Then polls until the held HGET shows up in the statistics, with at most 50 sleeps of 20 ms, or
  // about one second.
  for (int i = 0; i < 50 && count_hget(redis_server_->Cli({"INFO", "commandstats"})) ==
                                count_hget(reads_before);
       ++i) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  Headers again = ProjectHeaders("slow");
  ASSERT_TRUE(client->Get(UrlOf("again"), again, nullptr).has_value());
  // One read serves the three jobs and this last call. A read per job would give 3 or more, and a
  // cache left empty would add another.
  EXPECT_EQ(count_hget(redis_server_->Cli({"INFO", "commandstats"})) - count_hget(reads_before), 1);
  const auto requests = http_->Requests();
  // Only "cached" and "again" reached the server; the jobs that ran into their deadline sent
  // nothing.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].raw_path.ends_with("cached")) << requests[0].raw_path;
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer token-slow");
}

TEST_F(ClientTest, UnreachableRedisIsATokenQueryError) {
  // A server of its own, because the test stops it and the suite's Redis must stay up for the
  // other tests.
  auto server = testsupport::RedisServer::Start();
  ASSERT_NE(server, nullptr);
  config::Redis cfg;
  cfg.Addrs = {server->address()};
  auto db = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(db.error.has_value()) << db.error->Message();
  auto client = NewClient(db.client, ConfigFor(http_->host()));
  // Stopped only after the Redis client was set up, so that the failure comes from the token read
  // and not from NewRedisDB.
  ASSERT_TRUE(server->Stop().has_value());

  Headers headers = ProjectHeaders();
  auto status = client->Get(UrlOf("x"), headers, nullptr);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().Message().starts_with("token查询错误: ")) << status.error().Message();
  // Callers can tell a Redis that is down from a token that is not there.
  EXPECT_FALSE(status.error().IsRedisNil());
  // Redis being down is an outage, not a fault of the request.
  EXPECT_TRUE(status.error().IsUnavailable());
  EXPECT_TRUE(http_->Requests().empty());
  db.client.reset();
  if (db.cleanup) db.cleanup();
}

// The header name is matched exactly: "X-Request-Project" does not count as the project header, so
// "default" is added beside it and its token is sent. An empty value does count, as a project id
// of its own whose token is stored under the empty field, and is not replaced by "default".
TEST_F(ClientTest, ProjectHeaderChoosesTheToken) {
  StoreToken("default", "Bearer", Now() + 3600, "token-default");
  StoreToken("", "Bearer", Now() + 3600, "token-empty");
  struct Case {
    std::string name;
    Headers given;
    std::string authorization;
    std::vector<std::pair<std::string, std::string>> project_headers_sent;
  };
  const Case cases[] = {
      {"missing", {}, "Bearer token-default", {{"x-request-project", "default"}}},
      {"other capitalisation",
       {{"X-Request-Project", "p1"}},
       "Bearer token-default",
       {{"X-Request-Project", "p1"}, {"x-request-project", "default"}}},
      // The recording server drops headers with an empty value; the raw server
      // of EmptyProjectHeaderIsSentEmpty sees it.
      {"empty text", {{"x-request-project", ""}}, "Bearer token-empty", {}},
      {"given", {{"x-request-project", "p1"}}, "Bearer token-p1", {{"x-request-project", "p1"}}},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->ClearRequests();
    Headers headers = c.given;
    ASSERT_TRUE(client->Get(UrlOf("x"), headers, nullptr).has_value());

    Headers expected = c.given;
    // try_emplace adds "default" only where the key is missing, so an empty id and "p1" stay as
    // given, as the client is expected to leave them.
    expected.try_emplace("x-request-project", "default");
    expected["Content-Type"] = "application/json";
    expected["Request-Type"] = "service";
    expected["Authorization"] = c.authorization;
    // The map is both input and output: after the call it holds the caller's headers plus what the
    // client added.
    EXPECT_EQ(headers, expected);

    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Authorization"), c.authorization);
    std::vector<std::pair<std::string, std::string>> sent;
    for (const auto& [name, value] : requests[0].headers) {
      if (name == "x-request-project" || name == "X-Request-Project")
        sent.emplace_back(name, value);
    }
    auto want = c.project_headers_sent;
    // The order in which headers arrive is not part of the rule, so both lists are sorted before
    // they are compared.
    std::sort(want.begin(), want.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, want);
  }
}

// Reads one request from a single connection on a loopback port and answers it
// with an empty 200; returns the request's head as received.
class RawServer {
 public:
  // The port is left at 0, which lets the system choose a free one; getsockname then reads it
  // back. The socket is already listening when the constructor returns, so a client may connect at
  // once, before the thread gets to accept. If a step fails, no thread is started and port_ stays
  // 0.
  RawServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread has to end before the listener is closed, because Serve still uses it.
  ~RawServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Joining first makes head_ complete and lets it be read without a lock. Call it after the
  // request has been made, since otherwise it waits for a connection for up to ten seconds.
  std::string Head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  void Serve() {
    // The limit of ten seconds lets the thread end even if nobody connects; without it the join in
    // the destructor would hang.
    pollfd wait{listener_, POLLIN, 0};
    if (poll(&wait, 1, 10000) != 1) return;
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    // The head may arrive in pieces, so the whole text so far is searched for the blank line,
    // which is found even when it is split between two reads. The loop also ends on a closed
    // connection, an error, ten silent seconds or 100 reads.
    for (int reads = 0; reads < 100 && head_.find("\r\n\r\n") == std::string::npos; ++reads) {
      pollfd readable{connection, POLLIN, 0};
      if (poll(&readable, 1, 10000) != 1) break;
      ssize_t n = read(connection, buffer, sizeof(buffer));
      if (n <= 0) break;
      head_.append(buffer, static_cast<std::size_t>(n));
    }
    // Tells the client not to keep the connection, as only one request is served.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!write(connection, reply.data(), reply.size());
    close(connection);
  }

  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string head_;
};

TEST_F(ClientTest, EmptyProjectHeaderIsSentEmpty) {
  StoreToken("", "Bearer", Now() + 3600, "token-empty");
  RawServer raw;
  auto client = NewClient(redis_, ConfigFor(raw.host()));
  Headers headers = {{"x-request-project", ""}};
  Url url = UrlOf("x");
  url.host = raw.host();
  ASSERT_TRUE(client->Get(url, headers, nullptr).has_value());
  const std::string head = raw.Head();
  // The line break in front ties the name to the start of a line, and the one after the colon
  // shows that the value is really empty.
  EXPECT_NE(head.find("\r\nx-request-project:\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAuthorization: Bearer token-empty\r\n"), std::string::npos) << head;
}

// A caller's own Content-Type, Request-Type, Accept and User-Agent are kept, but Authorization is
// replaced by the stored token. Without an Accept from the caller, the header follows the
// Content-Type: "text/plain" for one gives "text/plain" for the other.
TEST_F(ClientTest, FixedAndCallerHeaders) {
  struct Case {
    std::string name;
    Headers given;
    std::map<std::string, std::string> sent;  // "<absent>" for a header not sent
  };
  const Case cases[] = {
      {"fixed only",
       {},
       {{"Content-Type", "application/json"},
        {"Request-Type", "service"},
        {"Accept", "application/json"},
        {"Authorization", "Bearer token-p1"}}},
      {"caller content type wins",
       {{"Content-Type", "text/plain"}, {"Request-Type", "user"}},
       {{"Content-Type", "text/plain"}, {"Request-Type", "user"}, {"Accept", "text/plain"}}},
      {"caller accept kept", {{"Accept", "*/*"}}, {{"Accept", "*/*"}}},
      {"caller authorization replaced",
       {{"Authorization", "Basic Zm9v"}},
       {{"Authorization", "Bearer token-p1"}}},
      {"caller user agent kept", {{"User-Agent", "probe/1"}}, {{"User-Agent", "probe/1"}}},
      {"no expectation round trip", {}, {{"Expect", "<absent>"}}},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_->ClearRequests();
    Headers headers = c.given;
    // Set here for each row, so that the table holds only the headers under test.
    headers["x-request-project"] = "p1";
    ASSERT_TRUE(client->Post(UrlOf("x"), headers, json::Value{{"k", "v"}}, nullptr).has_value());
    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    for (const auto& [name, value] : c.sent) {
      EXPECT_EQ(requests[0].Header(name), value) << name;
    }
    // Some User-Agent is sent in each case, either the caller's or one of the client's own.
    EXPECT_NE(requests[0].Header("User-Agent"), "<absent>");
  }
}

// Of the codes tried, 200, 201 and 204 succeed, while 205 and 206 are errors although they are in
// the 2xx range. An error's message is the body with the white space around it removed, so " reset
// \n" becomes "reset". The result is written only on success with a JSON content type and a body;
// HTML and an empty 204 leave it alone, and JSON that does not parse is an error even with status
// 200.
TEST_F(ClientTest, StatusRuleOfThePlainVerbs) {
  struct Case {
    CannedReply reply;
    bool ok;
    std::string message;
    json::Value result;
  };
  const json::Value untouched = "untouched";
  const Case cases[] = {
      {{200, "application/json", R"({"a":"b"})"}, true, "", json::Value{{"a", "b"}}},
      {{201, "application/json; charset=utf-8", "[1]"}, true, "", json::Value::array({1.0})},
      {{204, "application/json", ""}, true, "", untouched},
      {{200, "text/html", "<html>{}</html>"}, true, "", untouched},
      {{205, "text/plain", " reset \n"}, false, "reset", untouched},
      {{206, "text/plain", "partial"}, false, "partial", untouched},
      {{404, "", ""}, false, "", untouched},
      {{500, "application/json", "  {\"error\":\"boom\"}\n"},
       false,
       "{\"error\":\"boom\"}",
       untouched},
      {{200, "application/json", "{not json"}, false, "", untouched},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    http_->Reply(c.reply);
    Headers headers = ProjectHeaders();
    json::Value result = untouched;
    auto status = client->Get(UrlOf("x"), headers, &result);
    EXPECT_EQ(status.has_value(), c.ok);
    // An empty message in the table means that the text is not compared, as for the JSON that does
    // not parse. The 404 row is the exception: its body is empty, so its message must be empty
    // too.
    if (!c.ok && (!c.message.empty() || c.reply.status == 404)) {
      EXPECT_EQ(status.error().Message(), c.message);
    }
    EXPECT_EQ(result, c.result);
  }
}

// These calls fail only when there is no reply to hand over. A 404 or 500 comes back as a value
// with its status and raw body, and judging it is left to the caller.
TEST_F(ClientTest, RespVariantsReturnTheReplyUnjudged) {
  auto client = MakeClient();
  http_->Reply({404, "", ""});
  Headers headers = ProjectHeaders();
  auto response = client->GetResp(UrlOf("x"), headers, nullptr);
  ASSERT_TRUE(response.has_value()) << response.error().Message();
  EXPECT_EQ(response->status_code, 404);
  EXPECT_EQ(response->body, "");

  http_->Reply({500, "application/json", R"({"a":1})"});
  json::Value result = "untouched";
  Headers more = ProjectHeaders();
  auto failed = client->DeleteResp(UrlOf("x"), more, &result);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->status_code, 500);
  EXPECT_EQ(failed->body, R"({"a":1})");
  // The 500 carried valid JSON, yet result is not filled; its text can be read only from the body.
  EXPECT_EQ(result, "untouched");

  http_->Reply({200, "application/json", R"({"a":1})"});
  Headers put = ProjectHeaders();
  auto ok = client->PutResp(UrlOf("x"), put, json::Value{{"b", 2}}, &result);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status_code, 200);
  // The same variable is filled now that the status is 200.
  EXPECT_EQ(result, (json::Value{{"a", 1.0}}));
  bool has_content_type = false;
  for (const auto& [name, value] : ok->headers) {
    if (name == "Content-Type") has_content_type = value == "application/json";
  }
  EXPECT_TRUE(has_content_type);

  // Without a token there is no exchange and so no reply to return, which makes this an error here
  // too.
  Headers no_token = ProjectHeaders("unknown");
  auto missing = client->PostResp(UrlOf("x"), no_token, json::Value(), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "redis: nil");
}

TEST_F(ClientTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    Body data;
    std::string body;
    std::string content_length;
  };
  const Case cases[] = {
      {"POST", json::Value{{"b", "<&>"}, {"a", 1}}, R"({"a":1,"b":"\u003c\u0026\u003e"})", "32"},
      {"POST", json::Value("raw text, not JSON"), "raw text, not JSON", "18"},
      {"POST", json::Value::binary({0x01, 0x02}), std::string("\x01\x02"), "2"},
      {"POST", json::Value(), "", "0"},
      {"PUT", json::Value::array({1, "x"}), R"([1,"x"])", "7"},
      {"PATCH", json::Value{{"k", nullptr}}, R"({"k":null})", "10"},
  };
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    http_->ClearRequests();
    Headers headers = ProjectHeaders();
    errors::Status status;
    if (c.method == "POST") status = client->Post(UrlOf("x"), headers, c.data, nullptr);
    if (c.method == "PUT") status = client->Put(UrlOf("x"), headers, c.data, nullptr);
    if (c.method == "PATCH") status = client->Patch(UrlOf("x"), headers, c.data, nullptr);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, c.method);
    EXPECT_EQ(requests[0].body, c.body);
    EXPECT_EQ(requests[0].Header("Content-Length"), c.content_length);
  }

  http_->ClearRequests();
  Headers get = ProjectHeaders();
  Headers del = ProjectHeaders();
  // The path is given unescaped: "a b" gains a leading slash and becomes "/a%20b", while the query
  // is passed on separately as it stands.
  ASSERT_TRUE(client->Get(UrlOf("a b", "x=1"), get, nullptr).has_value());
  // A question mark inside the path is escaped to %3F, so it does not start a query and raw_query
  // stays empty.
  ASSERT_TRUE(client->Delete(UrlOf("/d?e"), del, nullptr).has_value());
  auto requests = http_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].raw_path, "/a%20b");
  EXPECT_EQ(requests[0].raw_query, "x=1");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].raw_path, "/d%3Fe");
  EXPECT_EQ(requests[1].raw_query, "");
}

TEST_F(ClientTest, BodyThatCannotBeEncodedIsAnError) {
  auto client = MakeClient();
  Headers headers = ProjectHeaders();
  // JSON has no form for NaN, so encoding fails before anything is sent.
  auto status = client->Post(UrlOf("x"), headers, json::Value(std::nan("")), nullptr);
  EXPECT_FALSE(status.has_value());
  EXPECT_TRUE(http_->Requests().empty());
}

// A CR, LF or NUL would end a header value early or begin another header. The cases bring one in
// through each source of header text: the project id, both parts of the token, and a header of the
// caller's own.
TEST_F(ClientTest, HeaderValuesThatWouldStartAnotherHeaderAreRefused) {
  StoreToken("p-nl", "Bearer", Now() + 3600, "abc\r\nX-Injected: 1");
  StoreToken("p-type", "Bearer\n", Now() + 3600, "abc");
  struct Case {
    std::string name;
    Headers headers;
  };
  const Case cases[] = {
      {"project id", {{"x-request-project", "p1\r\nX-Injected: 1"}}},
      {"project id with NUL", {{"x-request-project", std::string("p1\0x", 4)}}},
      {"access token", {{"x-request-project", "p-nl"}}},
      {"token type", {{"x-request-project", "p-type"}}},
      {"caller header", {{"x-request-project", "p1"}, {"X-Trace", "a\nb"}}},
  };
  // A project id with CR LF has no token either; store one so that only the
  // header check can refuse it.
  StoreToken("p1\r\nX-Injected: 1", "Bearer", Now() + 3600, "abc");
  // The explicit length 4 keeps the NUL and the x behind it. Without it the string would end at
  // "p1", a project that has a good token.
  StoreToken(std::string("p1\0x", 4), "Bearer", Now() + 3600, "abc");
  auto client = MakeClient();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.headers;
    auto status = client->Get(UrlOf("x"), headers, nullptr);
    ASSERT_FALSE(status.has_value());
    // The error must not reveal the access token, which contains "abc" in these stored tokens.
    EXPECT_EQ(status.error().Message().find("abc"), std::string::npos) << status.error().Message();
  }
  EXPECT_TRUE(http_->Requests().empty());
}

TEST_F(ClientTest, ExchangeEndsAtTheTimeLimit) {
  http_->Reply({.status = 200, .body = "{}", .delay = std::chrono::milliseconds(4000)});
  // A Timeout of 1 is one second, well short of the delay of 4000 ms.
  auto client = MakeClient(1);
  Headers headers = ProjectHeaders();
  const auto start = std::chrono::steady_clock::now();
  auto status = client->Get(UrlOf("x"), headers, nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(status.has_value());
  // The message names the method of the request that ran out of time.
  EXPECT_NE(status.error().Message().find("GET"), std::string::npos) << status.error().Message();
  // The reply would have come after 4 s; the limit of 1 s ended the exchange first.
  EXPECT_LT(elapsed, std::chrono::milliseconds(3500));
  // No reply in time: the platform counts as unavailable.
  EXPECT_TRUE(status.error().IsUnavailable());
  http_->Reply({});
}

TEST_F(ClientTest, TransportFailureIsReturned) {
  const std::string host = ClosedHost();
  auto client = NewClient(redis_, ConfigFor(host));
  Headers headers = ProjectHeaders();
  Url url = UrlOf("x");
  // Replaces the recording server's host that UrlOf filled in, so the request goes to the closed
  // port.
  url.host = host;
  auto status = client->Get(url, headers, nullptr);
  ASSERT_FALSE(status.has_value());
  // The message names the host, so that a failed connection can be traced to its target.
  EXPECT_NE(status.error().Message().find(host), std::string::npos) << status.error().Message();
}

TEST_F(ClientTest, ConnectionsAreReusedOnlyWhenSwitchedOn) {
  for (bool reuse : {true, false}) {
    SCOPED_TRACE(reuse);
    http_->ClearRequests();
    auto client = MakeClient(0, {.reuse_connections = reuse});
    for (int i = 0; i < 3; ++i) {
      Headers headers = ProjectHeaders();
      ASSERT_TRUE(client->Get(UrlOf("x"), headers, nullptr).has_value());
    }
    auto requests = http_->Requests();
    ASSERT_EQ(requests.size(), 3u);
    // The client's port as the server sees it identifies a connection: three requests over one
    // kept connection show the same port, while new connections get ports of their own.
    const bool same = requests[0].remote_port == requests[1].remote_port &&
                      requests[1].remote_port == requests[2].remote_port;
    EXPECT_EQ(same, reuse);
  }
}

// Four threads share one client and its token cache, each with a project of its own, so a token or
// reply that reached the wrong caller would show up as a mismatch.
TEST_F(ClientTest, ConcurrentCallsKeepTheirOwnTokensAndReplies) {
  for (int p = 0; p < 4; ++p) {
    StoreToken("c" + std::to_string(p), "Bearer", Now() + 3600, "token-c" + std::to_string(p));
  }
  // Echo the caller's project, so that each thread can check its own reply.
  http_->Handle([](const testsupport::RecordedRequest& request) {
    return CannedReply{200, "application/json",
                       "{\"project\":\"" + request.Header("x-request-project") + "\",\"auth\":\"" +
                           request.Header("Authorization") + "\"}"};
  });
  auto client = MakeClient();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 4; ++p) {
    // p is captured by value, because the loop changes it while the threads are running.
    threads.emplace_back([&, p] {
      const std::string project = "c" + std::to_string(p);
      for (int i = 0; i < 25; ++i) {
        Headers headers = ProjectHeaders(project);
        json::Value result;
        auto status = client->Get(UrlOf("x"), headers, &result);
        if (!status ||
            result != json::Value{{"project", project}, {"auth", "Bearer token-" + project}}) {
          // Counted in an atomic and checked after the join, so the threads share no other state
          // of the test.
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 threads times 25 calls is 100: no request was lost and none was sent twice.
  EXPECT_EQ(http_->Requests().size(), 100u);
}

}  // namespace
}  // namespace fennick::api
