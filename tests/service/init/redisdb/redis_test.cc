// The client against one real redis-server: start-up, authentication, address
// choice, closing, broken connections and concurrent use.
#include "service/init/redisdb/redis.h"
#include "tests/support/log/captured_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/connection_pool.h"
#include "service/init/redisdb/redisdb.h"
#include "service/logger/logger.h"
#include "tests/service/init/redisdb/client_test_support.h"
#include "tests/support/net/free_port.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::redisdb {
namespace {

using testsupport::RedisServer;

// Drives the Redis client against redis-server processes that the tests start, pause, kill and
// restart. NewRedisDB turns a configuration into a client, an error and a cleanup; tests that need
// finer control pass Settings to Connect or MustConnect, or build a ConnectionPool directly. The
// cleanup closes the client, after which calls through a kept copy fail with a fixed message.
// Connection counts asked of the server itself show whether closing and the pool limit hold.
std::unique_ptr<RedisServer> startServer(std::string password = "") {
  RedisServer::Options options;
  options.password = std::move(password);
  return RedisServer::Start(options);
}

// The count includes the connection redis-cli opens to ask, so a server with no other client gives
// 1. The result is -1 when the field is missing.
int connectedClients(const RedisServer& server) {
  const std::string info = server.Cli({"INFO", "clients"});
  const auto at = info.find("connected_clients:");
  if (at == std::string::npos) return -1;
  // 18 is the length of "connected_clients:"; stoi stops at the line end after the digits.
  return std::stoi(info.substr(at + 18));
}

TEST(NewRedisDB, PingAnswersTheServersAuthenticationVerdict) {
  // Two servers are needed because a superfluous password is an error only where none is set.
  auto with_password = startServer("s3cret");
  auto without_password = startServer();
  ASSERT_TRUE(with_password && without_password);
  struct Case {
    const char* name;
    RedisServer* server;
    std::string password;
    std::string error_prefix;  // empty: the client is made
  };
  const Case cases[] = {
      {"right password", with_password.get(), "s3cret", ""},
      {"no password", with_password.get(), "", "NOAUTH Authentication required."},
      {"wrong password", with_password.get(), "nope", "WRONGPASS"},
      {"password the server does not need", without_password.get(), "s3cret", "ERR AUTH"},
      {"no password needed", without_password.get(), "", ""},
  };
  for (const Case& c : cases) {
    config::Redis cfg;
    cfg.Addrs = {c.server->address()};
    cfg.Password = c.password;
    RedisDB db = NewRedisDB(cfg);
    // For the good rows a write follows, which shows that the client works and not just that it
    // was made.
    if (c.error_prefix.empty()) {
      ASSERT_FALSE(db.error) << c.name << ": " << db.error->Message();
      ASSERT_NE(db.client, nullptr) << c.name;
      EXPECT_EQ(db.client->Set("k", "v", {}).value_or("failed"), "OK") << c.name;
      db.cleanup();
      continue;
    }
    ASSERT_TRUE(db.error) << c.name;
    EXPECT_EQ(db.client, nullptr) << c.name;
    EXPECT_TRUE(db.error->Message().starts_with(c.error_prefix))
        << c.name << ": " << db.error->Message();
    // Nil stands for a missing key, so a refused login must not be mistaken for one.
    EXPECT_FALSE(db.error->IsRedisNil()) << c.name;
    // The password never shows in the error.
    if (!c.password.empty()) {
      // Guarded because a search for an empty string matches at position 0, which would fail the
      // row without a password.
      EXPECT_EQ(db.error->Message().find(c.password), std::string::npos) << c.name;
    }
    // The cleanup is set even when connecting failed, so a caller can run it without looking at
    // the error first.
    EXPECT_TRUE(db.cleanup) << c.name;
  }
}

TEST(NewRedisDB, NoServerIsADialError) {
  config::Redis cfg;
  // Nothing listens on a free port, so the kernel refuses the connection at once and no time-out
  // is involved.
  const std::string address = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  cfg.Addrs = {address};
  RedisDB db = NewRedisDB(cfg);
  ASSERT_TRUE(db.error);
  EXPECT_EQ(db.client, nullptr);
  EXPECT_EQ(db.error->Message(), "dial tcp " + address + ": Connection refused");
}

// A listening socket that records whether anyone connected.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel choose a free one, and getsockname reads it back for
    // address().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The kernel completes connections into the listen queue by itself, so one made earlier is still
  // found here. The socket is non-blocking, so accept fails at once when the queue is empty. Each
  // call takes one connection off the queue.
  bool contacted() const {
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(NewRedisDB, SingleNodeUsesOnlyTheFirstAddress) {
  auto server = startServer();
  ASSERT_TRUE(server);
  Listener second;
  config::Redis cfg;
  cfg.Addrs = {server->address(), second.address()};
  RedisDB db = NewRedisDB(cfg);
  ASSERT_FALSE(db.error) << db.error->Message();
  // Repeated calls give any spreading over the addresses a chance to reach the second one.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(db.client->Set("k" + std::to_string(i), "v", {}));
  }
  EXPECT_FALSE(second.contacted());
  // Must run before db is assigned again below, which replaces this cleanup.
  db.cleanup();

  // With a dead first address the second is not tried either.
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort());
  cfg.Addrs = {dead, server->address()};
  db = NewRedisDB(cfg);
  ASSERT_TRUE(db.error);
  EXPECT_EQ(db.error->Message(), "dial tcp " + dead + ": Connection refused");
}

TEST(SettingsFor, TypeAddressesAndPoolSize) {
  // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
  const int processors = std::max(1u, std::thread::hardware_concurrency());
  struct Case {
    std::string type;
    std::int64_t pool_size;
    bool cluster;
    int expected_pool;
  };
  // The type ignores case but must match in full: "clusters" and " cluster" mean a single node. A
  // pool size of zero or less selects the default, 5 per processor for a cluster and 10 otherwise,
  // so 8 processors give 40 and 80.
  const Case cases[] = {
      {"cluster", 0, true, 5 * processors},
      {"Cluster", 3, true, 3},
      {"CLUSTER", 0, true, 5 * processors},
      {"clusters", 0, false, 10 * processors},
      {"single", 7, false, 7},
      {"", 0, false, 10 * processors},
      {" cluster", 0, false, 10 * processors},
      {"", -2, false, 10 * processors},
  };
  for (const Case& c : cases) {
    config::Redis cfg;
    cfg.Type = c.type;
    cfg.Addrs = {"10.0.0.1:7000", "10.0.0.2:7000"};
    cfg.Password = "pw";
    cfg.PoolSize = c.pool_size;
    auto settings = SettingsFor(cfg);
    ASSERT_TRUE(settings) << c.type;
    EXPECT_EQ(settings->cluster, c.cluster) << c.type;
    EXPECT_EQ(settings->pool_size, c.expected_pool) << c.type;
    // A cluster keeps both addresses as starting points; a single node keeps just the first.
    EXPECT_EQ(settings->addrs.size(), c.cluster ? 2u : 1u) << c.type;
    EXPECT_EQ(settings->addrs.front(), "10.0.0.1:7000") << c.type;
    EXPECT_EQ(settings->password, "pw") << c.type;
    EXPECT_EQ(settings->dial_timeout, std::chrono::seconds(10));
    EXPECT_EQ(settings->read_timeout, std::chrono::seconds(10));
    EXPECT_EQ(settings->write_timeout, std::chrono::seconds(10));
  }
}

TEST(NewRedisDB, EmptyAddressListIsRefused) {
  for (const char* type : {"", "cluster"}) {
    config::Redis cfg;
    cfg.Type = type;
    RedisDB db = NewRedisDB(cfg);
    ASSERT_TRUE(db.error) << type;
    EXPECT_EQ(db.client, nullptr);
    // The message has to name the setting that is empty, so that the operator can find it.
    EXPECT_NE(db.error->Message().find("Addrs"), std::string::npos) << db.error->Message();
  }
}

using testsupport::CapturedLog;

TEST(RedisClient, ClosedClientRefusesEveryCall) {
  auto server = startServer();
  ASSERT_TRUE(server);
  RedisDB db = Connect(TestSettings({server->address()}, false));
  ASSERT_FALSE(db.error) << db.error->Message();
  // This shared copy keeps the client object alive, so it can still be called once it is closed.
  auto client = db.client;
  // Filled while the client is open and run after closing: the refusal has to come from Exec.
  auto pipeline = client->Pipeline();
  pipeline->Do({"SET", "k", "v"});
  ASSERT_TRUE(client->Set("k", "v", {}));
  db.cleanup();

  const std::string closed = "redis: client is closed";
  EXPECT_EQ(client->Get("k").error().Message(), closed);
  EXPECT_EQ(client->HGet("h", "f").error().Message(), closed);
  EXPECT_EQ(client->Exists({"k"}).error().Message(), closed);
  EXPECT_EQ(pipeline->Exec().error().Message(), closed);
  // A closed client still hands out a pipeline that takes commands; the error appears when it is
  // executed.
  auto tx = client->TxPipeline();
  tx->Do({"GET", "k"});
  EXPECT_EQ(tx->Exec().error().Message(), closed);
  EXPECT_EQ(connectedClients(*server), 1);  // only redis-cli's own

  // Closing again fails, and the clean-up reports it in the log.
  auto log = std::make_shared<CapturedLog>();
  logger::SetOutput(log);
  db.cleanup();
  // Put back before the check, so later tests do not write into this capture.
  logger::SetOutput(logger::StandardError());
  EXPECT_NE(log->text().find("redis close error: redis: client is closed"), std::string::npos)
      << log->text();
}

TEST(RedisClient, RecoversAfterTheServerRestarts) {
  auto server = startServer("pw");
  ASSERT_TRUE(server);
  auto client = MustConnect(TestSettings({server->address()}, false, "pw", 2));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->Set("k", "before", {}));

  // Idle connections to the old process are dead; the first call after the
  // restart must not fail because of them.
  ASSERT_TRUE(server->Restart());
  // Written over redis-cli's own connection, so reading "after" proves that the client reached the
  // new process.
  server->Cli({"SET", "k", "after"});
  auto value = (*client)->Get("k");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "after");
}

TEST(RedisClient, KilledServerGivesErrorsUntilItIsBack) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto client = MustConnect(TestSettings({server->address()}, false));
  ASSERT_TRUE(client);
  ASSERT_TRUE((*client)->HSet("authToken", {{"p1", "t1"}}));
  ASSERT_TRUE(server->Kill());

  // An unreachable server must not look like a missing field, so each error is checked not to be
  // nil.
  for (int i = 0; i < 3; ++i) {
    auto value = (*client)->HGet("authToken", "p1");
    ASSERT_FALSE(value);
    EXPECT_FALSE(value.error().IsRedisNil()) << value.error().Message();
  }
  auto pipeline = (*client)->Pipeline();
  pipeline->Do({"PING"});
  EXPECT_FALSE(pipeline->Exec());

  ASSERT_TRUE(server->Restart());
  // The killed server's data is gone, so nil here means that the server answered and the hash is
  // empty.
  EXPECT_TRUE((*client)->HGet("authToken", "p1").error().IsRedisNil());
  ASSERT_TRUE((*client)->HSet("authToken", {{"p1", "t2"}}));
  EXPECT_EQ((*client)->HGet("authToken", "p1").value_or(""), "t2");
}

TEST(RedisClient, ReadTimeOutBreaksOnlyThatConnection) {
  auto server = startServer();
  ASSERT_TRUE(server);
  // With a pool of one, the commands after the time-out cannot avoid the broken connection by
  // using another.
  Settings settings = TestSettings({server->address()}, false, "", 1);
  // Shortens the wait: the paused server keeps the connection open but sends nothing.
  settings.read_timeout = std::chrono::milliseconds(300);
  auto client = MustConnect(settings);
  ASSERT_TRUE(client);
  ASSERT_TRUE(server->Pause());
  auto value = (*client)->Get("k");
  // Resumed before value is checked, so a failed assertion does not leave the server paused.
  ASSERT_TRUE(server->Resume());
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Message(), "read tcp " + server->address() + ": i/o timeout");

  // The late reply of the timed-out command must not be taken for the next
  // command's: the broken connection was dropped.
  ASSERT_TRUE((*client)->Set("k", "v", {}));
  EXPECT_EQ((*client)->Get("k").value_or(""), "v");
}

TEST(RedisClient, ManyThreadsShareTheClient) {
  auto server = startServer("pw");
  ASSERT_TRUE(server);
  auto client = MustConnect(TestSettings({server->address()}, false, "pw", 3));
  ASSERT_TRUE(client);
  // Eight threads share three connections, so some have to wait for a free one. Each thread writes
  // and reads its own field, so a different value means that a reply went to the wrong caller.
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const std::string key = "thread" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        const std::string value = key + ":" + std::to_string(i);
        if (!(*client)->HSet("authToken", {{key, value}})) ++failed;
        auto read = (*client)->HGet("authToken", key);
        if (!read) {
          ++failed;
        } else if (*read != value) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Each thread overwrites a single field 300 times, so 8 fields remain.
  EXPECT_EQ((*client)->HGetAll("authToken").value_or(std::map<std::string, std::string>{}).size(),
            static_cast<size_t>(kThreads));
  // Never more connections than the pool allows (plus redis-cli's own).
  EXPECT_LE(connectedClients(*server), 3 + 1);
}

TEST(ConnectionPool, WaitsForAFreeConnectionThenGivesUp) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto endpoint = ParseAddress(server->address());
  ASSERT_TRUE(endpoint);
  // One connection at most, and a wait of up to 200 ms for it.
  ConnectionPool pool(*endpoint, ConnectionOptions{}, 1, std::chrono::milliseconds(200));
  {
    auto held = pool.Acquire();
    ASSERT_TRUE(held);
    // The only connection is held by this same thread, so the wait has to run out.
    auto waited = pool.Acquire();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().Message(), "redis: connection pool timeout");

    // Returned while another thread waits: that thread gets it.
    std::thread waiter([&] { EXPECT_TRUE(pool.Do({"PING"})); });
    // Gives the waiter time to start waiting, yet stays well inside its 200 ms limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    { auto released = std::move(*held); }
    // Moving the handle into the short scope above returned the connection before held itself goes
    // out of scope.
    waiter.join();
  }
  // An idle connection still counts as open, and the waiter reused it instead of dialling a second
  // one.
  EXPECT_EQ(pool.open(), 1);
  ASSERT_TRUE(pool.Close());
  EXPECT_EQ(pool.open(), 0);
  EXPECT_EQ(pool.Acquire().error().Message(), "redis: client is closed");
  // As with the client, closing a second time is reported as an error.
  EXPECT_FALSE(pool.Close());
}

}  // namespace
}  // namespace fennick::redisdb
