// The HTTP client against a loopback server that works on raw bytes: reply
// forms, connection reuse and its end, requests never sent twice, time limits.
#include "service/util/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fiber/run_in_fiber.h"
#include "tests/support/net/raw_http_server.h"

namespace fennick::http {
namespace {

using std::chrono::milliseconds;
using testsupport::RawHttpServer;
using testsupport::RawReply;
using testsupport::RawRequest;

constexpr std::int64_t kLimit = 1000;

Client MakeClient(bool reuse = true, std::vector<std::string> connect_to = {}) {
  return Client({.reuse_connections = reuse,
                 .connect_to = std::move(connect_to),
                 .max_reply_body = kLimit,
                 .connect_time_limit = milliseconds(2000),
                 .user_agent = "test"});
}

// Set in the fiber runs of the tests: every exchange runs as a fiber of this loop.
fiber::Loop* exchange_loop = nullptr;

std::expected<Reply, Failure> Send(Client& client, const std::string& url,
                                   std::string_view method = "GET",
                                   milliseconds limit = milliseconds(5000)) {
  const bool body = method == "POST" || method == "PUT" || method == "PATCH";
  const auto exchange = [&] {
    return client.Exchange({.method = method,
                            .url = url,
                            .body = body ? "{}" : "",
                            .has_body = body,
                            .end = Clock::now() + limit});
  };
  if (exchange_loop == nullptr) return exchange();
  return testsupport::RunInFiber(*exchange_loop, exchange);
}

enum class Mode { kThread, kFibersRing, kFibersEpoll };

// Every case runs three times: on the test's thread, where the connection
// blocks, and in fibers of one loop, where its waits go through the loop: the
// kernel's rings, or epoll.
class HttpClientTest : public testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    if (GetParam() == Mode::kThread) return;
    loop_.emplace(GetParam() == Mode::kFibersRing ? fiber::Backend::kRing : fiber::Backend::kEpoll);
    exchange_loop = &*loop_;
  }
  void TearDown() override { exchange_loop = nullptr; }

  std::optional<fiber::Loop> loop_;
};

INSTANTIATE_TEST_SUITE_P(Modes, HttpClientTest,
                         testing::Values(Mode::kThread, Mode::kFibersRing, Mode::kFibersEpoll),
                         [](const auto& info) {
                           switch (info.param) {
                             case Mode::kThread:
                               return "Thread";
                             case Mode::kFibersRing:
                               return "FibersRing";
                             default:
                               return "FibersEpoll";
                           }
                         });

TEST_P(HttpClientTest, ReplyFormsAndWhetherTheConnectionIsKept) {
  struct Case {
    std::string name;
    std::string reply;
    bool close_after;
    std::string body;
    bool kept;  // the next exchange uses the same connection
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, "ok", true},
      {"interim and chunked with trailer",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nok\r\n0\r\nX-T: 1\r\n\r\n",
       false, "ok", true},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false, "ok", false},
      {"until the end", "HTTP/1.1 200 OK\r\n\r\nuntil the end", true, "until the end", false},
      {"too large, not read to its end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') +
           "\r\n3e8\r\n" + std::string(1000, 'x') + "\r\n0\r\n\r\n",
       false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = RawHttpServer::Start([&c](const RawRequest&, int index) {
      return index == 0 ? RawReply{c.reply, c.close_after} : RawHttpServer::Ok("next");
    });
    ASSERT_NE(server, nullptr);
    Client client = MakeClient();
    const std::string url = "http://" + server->host() + "/x";
    auto first = Send(client, url);
    if (c.name.starts_with("too large")) {
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().kind, Failure::kTooLarge);
      EXPECT_EQ(first.error().reason, "reply body exceeds 1000 bytes");
    } else {
      ASSERT_TRUE(first.has_value()) << first.error().reason;
      EXPECT_EQ(first->body, c.body);
    }
    auto second = Send(client, url);
    ASSERT_TRUE(second.has_value()) << second.error().reason;
    EXPECT_EQ(second->body, "next");
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].connection, c.kept ? 1 : 2);
  }
}

TEST_P(HttpClientTest, FreshConnectionPerExchangeWhenReuseIsOff) {
  auto server = RawHttpServer::Start([](const RawRequest&, int) { return RawHttpServer::Ok(); });
  ASSERT_NE(server, nullptr);
  Client client = MakeClient(false);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(Send(client, "http://" + server->host() + "/").has_value());
  EXPECT_EQ(server->Connections(), 3);
}

// The server answers the first request and then closes the connection the
// client keeps. A later request on that connection finds it closed before any
// reply: GET, PUT and DELETE go once more over a fresh connection, POST and
// PATCH fail without being sent again. After a second of idleness the client
// notices the close before it sends, and even a POST goes through.
TEST_P(HttpClientTest, ClosedIdleConnectionIsRetriedOnlyForRepeatableMethods) {
  struct Case {
    std::string method;
    milliseconds idle;
    bool ok;
  };
  const Case cases[] = {
      {"GET", milliseconds(0), true},    {"PUT", milliseconds(0), true},
      {"DELETE", milliseconds(0), true}, {"POST", milliseconds(0), false},
      {"PATCH", milliseconds(0), false}, {"POST", milliseconds(1200), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " after " + std::to_string(c.idle.count()) + " ms");
    auto server = RawHttpServer::Start([](const RawRequest&, int index) {
      // Kept alive as far as the client can tell, but closed right after.
      return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", index == 0};
    });
    ASSERT_NE(server, nullptr);
    Client client = MakeClient();
    const std::string url = "http://" + server->host() + "/x";
    ASSERT_TRUE(Send(client, url).has_value());
    // Let the close reach the client's side.
    std::this_thread::sleep_for(milliseconds(50) + c.idle);
    auto reply = Send(client, url, c.method);
    EXPECT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error().reason);
    if (!c.ok) {
      EXPECT_EQ(reply.error().kind, Failure::kNotSentAgain);
      EXPECT_EQ(reply.error().reason,
                "connection closed before any reply; the request is not sent again");
    }
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), c.ok ? 2u : 1u);
    if (c.ok) {
      EXPECT_TRUE(requests[1].bytes.starts_with(c.method + " ")) << requests[1].bytes;
      EXPECT_EQ(requests[1].connection, 2);
    }
  }
}

// A slow reply ends at the exchange's end, also on a connection whose socket
// limit was set longer by an earlier exchange.
TEST_P(HttpClientTest, SlowReplyEndsAtTheExchangesEnd) {
  std::atomic<int> delay_ms{0};
  auto server = RawHttpServer::Start([&delay_ms](const RawRequest&, int) {
    std::this_thread::sleep_for(milliseconds(delay_ms.load()));
    return RawHttpServer::Ok();
  });
  ASSERT_NE(server, nullptr);
  Client client = MakeClient();
  const std::string url = "http://" + server->host() + "/x";
  ASSERT_TRUE(Send(client, url, "GET", milliseconds(20000)).has_value());
  delay_ms = 1500;
  const auto start = Clock::now();
  auto reply = Send(client, url, "GET", milliseconds(300));
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Failure::kTimeout);
  EXPECT_GE(waited, milliseconds(290));
  EXPECT_LT(waited, milliseconds(1200));
  EXPECT_EQ(server->Requests().size(), 2u);
}

// A body far larger than the socket's buffer goes out whole, in as many sends
// as the kernel needs, and the reply still comes.
TEST_P(HttpClientTest, BodyLargerThanTheSocketBufferIsSentWhole) {
  auto server =
      RawHttpServer::Start([](const RawRequest&, int) { return RawHttpServer::Ok("ok"); });
  ASSERT_NE(server, nullptr);
  Client client = MakeClient();
  const std::string body(32 << 20, 'b');
  const auto exchange = [&] {
    return client.Exchange({.method = "POST",
                            .url = "http://" + server->host() + "/big",
                            .body = body,
                            .has_body = true,
                            .end = Clock::now() + milliseconds(20000)});
  };
  auto reply =
      exchange_loop == nullptr ? exchange() : testsupport::RunInFiber(*exchange_loop, exchange);
  ASSERT_TRUE(reply.has_value()) << reply.error().reason;
  EXPECT_EQ(reply->body, "ok");
  ASSERT_EQ(server->Requests().size(), 1u);
  const std::string received = server->Requests()[0].bytes;
  EXPECT_TRUE(received.ends_with("\r\n\r\n" + body)) << received.size();
}

TEST_P(HttpClientTest, ConnectToSendsTheConnectionElsewhereAndKeepsTheHost) {
  auto server = RawHttpServer::Start([](const RawRequest&, int) { return RawHttpServer::Ok(); });
  ASSERT_NE(server, nullptr);
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string entry;
    std::string url;
  };
  const Case cases[] = {
      {"platform.invalid:8080:127.0.0.1:" + port, "http://platform.invalid:8080/a"},
      {"::127.0.0.1:" + port, "http://any.invalid/a"},
      {"platform.invalid::127.0.0.1:" + port, "http://platform.invalid/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    Client client = MakeClient(true, {"other.invalid:1:127.0.0.1:1", c.entry});
    auto reply = Send(client, c.url);
    ASSERT_TRUE(reply.has_value()) << reply.error().reason;
    const std::string host = c.url.substr(7, c.url.find('/', 7) - 7);
    EXPECT_NE(server->Requests().back().bytes.find("\r\nHost: " + host + "\r\n"), std::string::npos)
        << server->Requests().back().bytes;
  }
}

TEST_P(HttpClientTest, HostNamesAreResolvedWithinTheConnectLimit) {
  auto server =
      RawHttpServer::Start([](const RawRequest&, int) { return RawHttpServer::Ok("hi"); });
  ASSERT_NE(server, nullptr);
  Client client = MakeClient();
  // "localhost" may name ::1 first, where nothing listens: the next address serves.
  auto reply = Send(client, "http://localhost:" + std::to_string(server->port()) + "/");
  ASSERT_TRUE(reply.has_value()) << reply.error().reason;
  EXPECT_EQ(reply->body, "hi");

  // A name no resolver knows fails, whether the resolver says so at once or
  // does not answer: the wait is bounded by the exchange's end.
  const auto start = Clock::now();
  auto unknown = Send(client, "http://fennick-test.invalid/", "GET", milliseconds(500));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_LT(Clock::now() - start, milliseconds(1500));
}

TEST_P(HttpClientTest, UrlsThatCannotBeSentAreRefused) {
  Client client = MakeClient();
  for (const std::string url :
       {"ftp://127.0.0.1/", "http://user:pw@127.0.0.1/", "http://127.0.0.1:99999/", "nothing"}) {
    SCOPED_TRACE(url);
    auto reply = Send(client, url);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, Failure::kFailed);
  }
}

TEST_P(HttpClientTest, PathDotSegmentsAreResolvedAndTheFragmentDropped) {
  auto server = RawHttpServer::Start([](const RawRequest&, int) { return RawHttpServer::Ok(); });
  ASSERT_NE(server, nullptr);
  Client client = MakeClient();
  const std::string base = "http://" + server->host();
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b/../c?x=/../y#frag", "/a/c?x=/../y"},
      {"", "/"},
      {"?q", "/?q"},
      {"/..", "/"},
  };
  for (const auto& [path, sent] : cases) {
    ASSERT_TRUE(Send(client, base + path).has_value());
    EXPECT_TRUE(server->Requests().back().bytes.starts_with("GET " + sent + " HTTP/1.1\r\n"))
        << server->Requests().back().bytes;
  }
}

// Two fibers of one loop exchange at the same time: the server answers only once
// both requests have come, which it never would if the first exchange held the
// loop's thread while it waited.
TEST(HttpClientFiberTest, ExchangesOfFibersOfOneLoopWaitTogether) {
  std::mutex mutex;
  std::condition_variable arrived;
  int requests = 0;
  const auto answer = [&](const std::string& body) {
    std::unique_lock lock(mutex);
    ++requests;
    arrived.notify_all();
    if (!arrived.wait_for(lock, std::chrono::seconds(5), [&] { return requests >= 2; })) {
      return RawReply{"", true};  // alone: closed without a reply
    }
    return RawHttpServer::Ok(body);
  };
  auto first = RawHttpServer::Start([&](const RawRequest&, int) { return answer("first"); });
  auto second = RawHttpServer::Start([&](const RawRequest&, int) { return answer("second"); });
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  Client client = MakeClient();
  fiber::Loop loop;
  std::expected<Reply, Failure> replies[2] = {std::unexpected(Failure{}),
                                              std::unexpected(Failure{})};
  loop.Spawn([&] { replies[0] = Send(client, "http://" + first->host() + "/"); });
  loop.Spawn([&] { replies[1] = Send(client, "http://" + second->host() + "/"); });
  while (loop.size() > 0) loop.Turn();
  ASSERT_TRUE(replies[0].has_value()) << replies[0].error().reason;
  ASSERT_TRUE(replies[1].has_value()) << replies[1].error().reason;
  EXPECT_EQ(replies[0]->body, "first");
  EXPECT_EQ(replies[1]->body, "second");
}

}  // namespace
}  // namespace fennick::http
