// Every Client operation, pipelines and transactions, against a single node and
// against a 3-master cluster: both must answer alike.
#include <gtest/gtest.h>

#include <string>

#include "service/init/redisdb/crc16.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/service/init/redisdb/client_test_support.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::redisdb {
namespace {

using namespace std::string_literals;
using std::chrono::milliseconds;
using testsupport::RedisCluster;
using testsupport::RedisServer;

class OperationsTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      cluster_ = RedisCluster::Start(3);
      ASSERT_NE(cluster_, nullptr);
      client_ = MustConnect(TestSettings(cluster_->addresses(), true));
    } else {
      server_ = RedisServer::Start();
      ASSERT_NE(server_, nullptr);
      client_ = MustConnect(TestSettings({server_->address()}, false));
    }
    ASSERT_NE(client_, nullptr);
  }

  Client& client() { return **client_; }

  // redis-cli against the server (following redirections in a cluster).
  std::string cli(std::vector<std::string> args) {
    if (!cluster_) return server_->Cli(args);
    args.insert(args.begin(), "-c");
    return cluster_->node(0).Cli(args);
  }
  long long pttl(const std::string& key) { return std::stoll(cli({"PTTL", key})); }

  std::unique_ptr<RedisServer> server_;
  std::unique_ptr<RedisCluster> cluster_;
  std::unique_ptr<Connected> client_;
};

void expectNil(const errors::Error& error) {
  EXPECT_TRUE(error.IsRedisNil()) << error.Message();
  EXPECT_EQ(error.Message(), "redis: nil");
}

TEST_P(OperationsTest, StringsAndKeys) {
  expectNil(client().Get("missing").error());

  EXPECT_EQ(client().Set("plain", "v1", milliseconds(0)).value_or(""), "OK");
  EXPECT_EQ(client().Get("plain").value_or(""), "v1");
  EXPECT_EQ(pttl("plain"), -1);

  // Whole seconds go as EX, anything finer as PX; both must leave a TTL.
  EXPECT_EQ(client().Set("sec", "v", milliseconds(3000)).value_or(""), "OK");
  EXPECT_GT(pttl("sec"), 1000);
  EXPECT_LE(pttl("sec"), 3000);
  EXPECT_EQ(client().Set("ms", "v", milliseconds(1500)).value_or(""), "OK");
  EXPECT_GT(pttl("ms"), 0);
  EXPECT_LE(pttl("ms"), 1500);

  EXPECT_EQ(client().SetNX("once", "a", milliseconds(0)), true);
  EXPECT_EQ(client().SetNX("once", "b", milliseconds(0)), false);
  EXPECT_EQ(client().Get("once").value_or(""), "a");
  EXPECT_EQ(pttl("once"), -1);
  EXPECT_EQ(client().SetNX("once-ttl", "a", milliseconds(2500)), true);
  EXPECT_EQ(client().SetNX("once-ttl", "b", milliseconds(2500)), false);
  EXPECT_EQ(client().Get("once-ttl").value_or(""), "a");
  EXPECT_GT(pttl("once-ttl"), 0);

  // Multi-key commands with keys of one hash tag work in a cluster as well.
  ASSERT_TRUE(client().Set("{t}a", "1", {}));
  ASSERT_TRUE(client().Set("{t}b", "2", {}));
  EXPECT_EQ(client().Exists({"{t}a", "{t}b", "{t}c", "{t}a"}).value_or(-1), 3);
  EXPECT_EQ(client().Del({"{t}a", "{t}c"}).value_or(-1), 1);
  EXPECT_EQ(client().Exists({"{t}a", "{t}b"}).value_or(-1), 1);

  // Binary-safe keys and values: nothing is formatted into a command text.
  const std::string key = "bin\r\nkey %s {x} \0 end"s;
  const std::string value = "line1\r\n*3\r\n$3\r\nDEL\0\xff"s;
  ASSERT_EQ(client().Set(key, value, {}).value_or(""), "OK");
  EXPECT_EQ(client().Get(key).value_or(""), value);
  EXPECT_EQ(client().Exists({key}).value_or(-1), 1);

  // A server error is an error, never the nil error.
  ASSERT_TRUE(client().HSet("hash", {{"f", "v"}}));
  auto wrong = client().Get("hash");
  ASSERT_FALSE(wrong);
  EXPECT_FALSE(wrong.error().IsRedisNil());
  EXPECT_TRUE(wrong.error().Message().starts_with("WRONGTYPE")) << wrong.error().Message();
}

TEST_P(OperationsTest, Hashes) {
  // Written by another program, read by the API client through HGet.
  cli({"HSET", "authToken", "p1", R"({"token":"abc","expire":1})"});
  EXPECT_EQ(client().HGet("authToken", "p1").value_or(""), R"({"token":"abc","expire":1})");
  expectNil(client().HGet("authToken", "p2").error());
  expectNil(client().HGet("no-such-hash", "p1").error());

  EXPECT_EQ(client().HSet("h", {{"a", "1"}, {"b", "2"}}).value_or(-1), 2);
  EXPECT_EQ(client().HSet("h", {{"b", "3"}, {"c", "4"}}).value_or(-1), 1);
  EXPECT_EQ(client().HMSet("h", {{"d", "5"}}), true);
  EXPECT_EQ(client().HSetNX("h", "a", "x"), false);
  EXPECT_EQ(client().HSetNX("h", "e", "6"), true);

  auto values = client().HMGet("h", {"a", "zz", "b"});
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(*values, (std::vector<std::optional<std::string>>{"1", std::nullopt, "3"}));

  EXPECT_EQ(client().HDel("h", {"a", "zz"}).value_or(-1), 1);
  auto all = client().HGetAll("h");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all,
            (std::map<std::string, std::string>{{"b", "3"}, {"c", "4"}, {"d", "5"}, {"e", "6"}}));
  auto none = client().HGetAll("no-such-hash");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The server refuses HSET without pairs; the refusal comes back as an error.
  EXPECT_FALSE(client().HSet("h", {}));
}

TEST_P(OperationsTest, Pipelines) {
  auto pipeline = client().Pipeline();
  EXPECT_TRUE(pipeline->Exec().value_or(std::vector<Reply>{Reply{}}).empty());

  // Keys in many slots: in a cluster the commands go to several masters and
  // the replies still come back in queue order.
  pipeline->Do({"SET", "p:a", "1"});
  pipeline->Do({"GET", "p:a"});
  pipeline->Do({"HGET", "p:missing", "f"});
  pipeline->Do({"INCR", "p:a"});
  pipeline->Do({"SET", "p:b", "x"});
  pipeline->Do({"INCR", "p:b"});
  pipeline->Do({"GET", "p:b"});
  auto replies = pipeline->Exec();
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_EQ(replies->size(), 7u);
  EXPECT_EQ((*replies)[0].type, Reply::Type::kStatus);
  EXPECT_EQ((*replies)[1].text, "1");
  EXPECT_EQ((*replies)[2].type, Reply::Type::kNil);
  EXPECT_EQ((*replies)[3].integer, 2);
  EXPECT_EQ((*replies)[5].type, Reply::Type::kError);
  EXPECT_EQ((*replies)[6].text, "x");
  // Exec empties the queue.
  EXPECT_TRUE(pipeline->Exec().value_or(std::vector<Reply>{Reply{}}).empty());

  auto tx = client().TxPipeline();
  tx->Do({"SET", "{tx}n", "1"});
  tx->Do({"INCR", "{tx}n"});
  tx->Do({"GET", "{tx}n"});
  replies = tx->Exec();
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[1].integer, 2);
  EXPECT_EQ((*replies)[2].text, "2");

  // A command refused while queuing aborts the whole transaction.
  tx->Do({"SET", "{tx}aborted", "1"});
  tx->Do({"HGET", "{tx}n"});
  auto aborted = tx->Exec();
  ASSERT_FALSE(aborted);
  EXPECT_TRUE(aborted.error().Message().starts_with("ERR wrong number of arguments"))
      << aborted.error().Message();
  EXPECT_EQ(client().Exists({"{tx}aborted"}).value_or(-1), 0);

  // A command that fails while running does not undo the others.
  tx->Do({"SET", "{tx}s", "text"});
  tx->Do({"INCR", "{tx}s"});
  replies = tx->Exec();
  ASSERT_TRUE(replies);
  EXPECT_EQ((*replies)[1].type, Reply::Type::kError);
  EXPECT_EQ(client().Get("{tx}s").value_or(""), "text");

  if (cluster_) {
    // One node cannot run a transaction over several slots: refused before
    // anything is sent, never split into several transactions.
    ASSERT_NE(KeySlot("tx:a"), KeySlot("tx:b"));
    tx->Do({"SET", "tx:a", "1"});
    tx->Do({"SET", "tx:b", "1"});
    auto split = tx->Exec();
    ASSERT_FALSE(split);
    EXPECT_EQ(split.error().Message(), "redis: transaction keys hash to different cluster slots");
    EXPECT_EQ(client().Exists({"tx:a"}).value_or(-1), 0);
    // A multi-key command over several slots gets the server's refusal.
    auto del = client().Del({"tx:a", "tx:b"});
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Message().starts_with("CROSSSLOT")) << del.error().Message();
  }
}

INSTANTIATE_TEST_SUITE_P(SingleAndCluster, OperationsTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Cluster" : "Single";
                         });

}  // namespace
}  // namespace fennick::redisdb
