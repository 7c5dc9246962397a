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

// A kept connection the server has closed by the time it is used again (a
// restart, a short idle limit, a close right after a reply that let it be kept)
// is found before anything is sent: every method, POST too, goes on a fresh
// connection. A close that comes only once the request is on the wire is a
// send: GET, PUT and DELETE go once more over a fresh connection, POST and
// PATCH fail without being sent again.
TEST_P(HttpClientTest, ClosedKeptConnectionIsFoundBeforeSendingAndRequestsAreNeverSentTwice) {
  struct Case {
    std::string method;
    bool close_on_request;  // else right after the first reply
    bool ok;
    std::size_t requests;  // that reached the server
  };
  const Case cases[] = {
      {"GET", false, true, 2},  {"POST", false, true, 2},  {"PATCH", false, true, 2},
      {"GET", true, true, 3},   {"PUT", true, true, 3},    {"DELETE", true, true, 3},
      {"POST", true, false, 2}, {"PATCH", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + (c.close_on_request ? " closed on the request" : " closed idle"));
    auto server = RawHttpServer::Start([&c](const RawRequest&, int index) {
      // Kept alive as far as the client can tell, but closed right after, or
      // closed without a reply when the next request comes.
      if (index == 0)
        return RawReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", !c.close_on_request};
      if (index == 1 && c.close_on_request) return RawReply{"", true};
      return RawHttpServer::Ok("fresh");
    });
    ASSERT_NE(server, nullptr);
    Client client = MakeClient();
    const std::string url = "http://" + server->host() + "/x";
    ASSERT_TRUE(Send(client, url).has_value());
    // Let a close reach the client's side.
    std::this_thread::sleep_for(milliseconds(50));
    auto reply = Send(client, url, c.method);
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? "" : reply.error().reason);
    if (c.ok) {
      EXPECT_EQ(reply->body, "fresh");
    } else {
      EXPECT_EQ(reply.error().kind, Failure::kNotSentAgain);
      EXPECT_EQ(reply.error().reason,
                "connection closed before any reply; the request is not sent again");
    }
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_TRUE(requests[1].bytes.starts_with(c.method + " ")) << requests[1].bytes;
    EXPECT_EQ(requests.back().connection, c.ok ? 2 : 1);
  }
}

// Bytes that no request asked for, after a reply's end in the same write or
// arriving while the connection is idle (a 204's body sent apart, a second
// reply), close that connection: the next request gets its own reply on a
// fresh one, never the stray bytes.
TEST_P(HttpClientTest, BytesNobodyAskedForCloseTheConnection) {
  struct Case {
    std::string name;
    RawReply first;
    std::string first_body;
  };
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray";
  const Case cases[] = {
      {"after the reply's end", {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + stray}, "ok"},
      {"a 204's body sent apart",
       {"HTTP/1.1 204 No Content\r\n\r\n", false, "{\"saved\":true}", milliseconds(20)},
       ""},
      {"a second reply later",
       {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, stray, milliseconds(50)},
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = RawHttpServer::Start([&c](const RawRequest&, int index) {
      return index == 0 ? c.first : RawHttpServer::Ok("mine");
    });
    ASSERT_NE(server, nullptr);
    Client client = MakeClient();
    const std::string url = "http://" + server->host() + "/x";
    auto first = Send(client, url);
    ASSERT_TRUE(first.has_value()) << first.error().reason;
    EXPECT_EQ(first->body, c.first_body);
    // The late bytes have come by now.
    std::this_thread::sleep_for(milliseconds(150));
    for (const std::string method : {"POST", "GET"}) {
      auto next = Send(client, url, method);
      ASSERT_TRUE(next.has_value()) << next.error().reason;
      EXPECT_EQ(next->status, 200);
      EXPECT_EQ(next->body, "mine") << method;
    }
    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].connection, 2);
    EXPECT_EQ(requests[2].connection, 2);
  }
}

// A server that refuses a large upload answers before it has read the body and
// closes (the kernel resets a connection closed with data unread). The reply is
// read and returned with its real status, not taken for a connection that
// closed before any reply; that connection is not kept.
TEST_P(HttpClientTest, EarlyReplyToALargeBodyIsReadWithItsStatus) {
  struct Case {
    std::string reply;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nunauthorized", 401, "unauthorized"},
      {"HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\nContent-Length: 3\r\n\r\nbig", 413,
       "big"},
  };
  const std::string body(8 << 20, 'b');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto server = RawHttpServer::Start(
        [&c](const RawRequest&, int index) {
          return index == 0 ? RawReply{c.reply, true} : RawHttpServer::Ok("next");
        },
        {.answer_at_head = true});
    ASSERT_NE(server, nullptr);
    Client client = MakeClient();
    const auto exchange = [&] {
      return client.Exchange({.method = "POST",
                              .url = "http://" + server->host() + "/big",
                              .body = body,
                              .has_body = true,
                              .end = Clock::now() + milliseconds(10000)});
    };
    auto reply =
        exchange_loop == nullptr ? exchange() : testsupport::RunInFiber(*exchange_loop, exchange);
    ASSERT_TRUE(reply.has_value()) << reply.error().reason;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    auto next = Send(client, "http://" + server->host() + "/x");
    ASSERT_TRUE(next.has_value()) << next.error().reason;
    EXPECT_EQ(next->body, "next");
    EXPECT_EQ(server->Requests().back().connection, 2);
  }
}

// A peer that takes the connection and never answers the TLS handshake holds
// the exchange no longer than the connect limit (2 s here), however long the
// exchange itself may take.
TEST_P(HttpClientTest, TlsHandshakeEndsWithinTheConnectLimit) {
  auto server = RawHttpServer::Start([](const RawRequest&, int) { return RawHttpServer::Ok(); });
  ASSERT_NE(server, nullptr);
  Client client = MakeClient();
  const auto start = Clock::now();
  auto reply = Send(client, "https://" + server->host() + "/", "GET", milliseconds(20000));
  const auto waited = Clock::now() - start;
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, Failure::kTimeout);
  EXPECT_EQ(reply.error().reason, "TLS handshake timed out");
  EXPECT_GE(waited, milliseconds(1900));
  EXPECT_LT(waited, milliseconds(6000));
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
