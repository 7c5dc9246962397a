// The client against a real 3-master cluster: type selection and seeds, slot
// routing, MOVED and ASK, a node that dies and comes back, passwords.
#include "service/init/redisdb/redis_cluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service/init/redisdb/crc16.h"
#include "service/init/redisdb/redisdb.h"
#include "tests/service/init/redisdb/client_test_support.h"
#include "tests/support/net/free_port.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::redisdb {
namespace {

using testsupport::RedisCluster;

// Dialling this address is expected to be refused at once, as the port was free when it was
// picked.
std::string deadAddress() { return "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()); }

// The reference cast throws std::bad_cast if the client is not a cluster client. The result
// belongs to the client and must not outlive `connected`.
ShardsPool& shardsOf(Connected& connected) {
  return dynamic_cast<RedisClusterClient&>(*connected).shards();
}

// A key whose slot is served by node `node` of `cluster`.
std::string keyOnNode(const RedisCluster& cluster, int node, const std::string& prefix) {
  // Tries prefix0, prefix1 and so on until the slot falls on the wanted node. With the slots
  // shared among a few masters a match normally comes within the first few numbers.
  for (int i = 0; i < 10000; ++i) {
    std::string key = prefix + std::to_string(i);
    if (cluster.NodeOfSlot(KeySlot(key)) == node) return key;
  }
  // No match, for example when `node` serves no slots.
  return "";
}

TEST(RedisCluster, TypeSelectsClusterOrSingleNode) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_NE(cluster, nullptr);
  std::vector<std::string> keys;
  // Sixty keys are enough to land on several masters, which the single-node half below relies on
  // to see both served and redirected reads.
  for (int i = 0; i < 60; ++i) keys.push_back("key" + std::to_string(i));

  for (const char* type : {"cluster", "Cluster", "CLUSTER"}) {
    config::Redis cfg;
    cfg.Type = type;
    // A seed that does not answer is skipped.
    cfg.Addrs = {deadAddress(), cluster->node(1).address()};
    RedisDB db = NewRedisDB(cfg);
    ASSERT_FALSE(db.error) << type << ": " << db.error->Message();
    for (const std::string& key : keys) {
      // The type is stored as the value, so a read cannot pass on what an earlier round left
      // behind.
      ASSERT_TRUE(db.client->Set(key, type, {})) << type << " " << key;
      EXPECT_EQ(db.client->Get(key).value_or(""), type) << key;
    }
    db.cleanup();
  }

  for (const char* type : {"clusters", "", "single"}) {
    config::Redis cfg;
    cfg.Type = type;
    cfg.Addrs = {cluster->node(0).address(), cluster->node(1).address()};
    RedisDB db = NewRedisDB(cfg);
    ASSERT_FALSE(db.error) << type << ": " << db.error->Message();
    // A single-node client talks to node 0 only: the keys of other masters
    // come back as the server's redirection, not followed.
    int served = 0, moved = 0;
    for (const std::string& key : keys) {
      auto value = db.client->Get(key);
      if (value) {
        ++served;
      } else if (value.error().Message().starts_with("MOVED ")) {
        ++moved;
      }
    }
    EXPECT_GT(served, 0) << type;
    EXPECT_GT(moved, 0) << type;
    // The keys were all stored above, so a read is either served or redirected; a nil or any other
    // error would make the sum fall short of 60.
    EXPECT_EQ(served + moved, static_cast<int>(keys.size())) << type;
    db.cleanup();
  }

  config::Redis cfg;
  cfg.Type = "cluster";
  // Kept in a variable because, when no seed answers, the error reported is that of the last one
  // tried.
  const std::string last = deadAddress();
  cfg.Addrs = {deadAddress(), last};
  RedisDB db = NewRedisDB(cfg);
  ASSERT_TRUE(db.error);
  EXPECT_EQ(db.error->Message(), "dial tcp " + last + ": Connection refused");
}

TEST(RedisCluster, KeysSpreadOverAllMastersFromManyThreads) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_NE(cluster, nullptr);
  // A pool size of 2 against 6 threads makes threads take turns with connections when several of
  // them want the same node.
  auto client = MustConnect(TestSettings(cluster->addresses(), true, "", 2));
  ASSERT_TRUE(client);
  constexpr int kThreads = 6;
  constexpr int kKeys = 100;
  // Workers only count failures; the total is checked once they have been joined.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeys; ++i) {
        const std::string key = "thread" + std::to_string(t) + ":" + std::to_string(i);
        if (!(*client)->HSet(key, {{"f", key}})) ++failures;
        if ((*client)->HGet(key, "f").value_or("") != key) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  int total = 0;
  for (int n = 0; n < cluster->size(); ++n) {
    const int keys = std::stoi(cluster->node(n).Cli({"DBSIZE"}));
    // An even share of the 600 keys is 200 a node; each must hold more than 100, half of that.
    EXPECT_GT(keys, kThreads * kKeys / 6) << "node " << n;
    total += keys;
  }
  // An exact total shows that no key was lost or stored on two masters.
  EXPECT_EQ(total, kThreads * kKeys);
  // Each key lives on the master of its slot.
  for (int i = 0; i < kKeys; i += 7) {
    const std::string key = "thread0:" + std::to_string(i);
    const int owner = cluster->NodeOfSlot(KeySlot(key));
    ASSERT_GE(owner, 0);
    // This asks the node directly, without following redirections, so a key on the wrong master
    // would not be found.
    EXPECT_EQ(cluster->node(owner).Cli({"HGET", key, "f"}), key + "\n");
  }

  // Readers keep going while slots they use move between masters: every read
  // is redirected to the right node and the shared slot map stays sound.
  std::atomic<bool> moving{true};
  std::atomic<int> reads{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The test on round 0 gives every reader one full pass, even if the moves are over before it
      // starts.
      for (int round = 0; round == 0 || moving.load(); ++round) {
        for (int i = 0; i < kKeys; ++i) {
          const std::string key = "thread" + std::to_string(t) + ":" + std::to_string(i);
          if ((*client)->HGet(key, "f").value_or("") != key) ++failures;
          ++reads;
        }
      }
    });
  }
  // Start moving once every reader is under way.
  for (int wait = 0; wait < 500 && reads.load() < kThreads; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int i = 0; i < 4; ++i) {
    // Key "threadN:N" is one that reader N keeps reading, so each moved slot is in use.
    const int slot = KeySlot("thread" + std::to_string(i) + ":" + std::to_string(i));
    // EXPECT, not ASSERT: returning here would destroy running threads, which ends the process,
    // and `moving` would never be cleared.
    EXPECT_TRUE(cluster->MoveSlot(slot, (cluster->NodeOfSlot(slot) + 1) % cluster->size()));
  }
  moving = false;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(RedisCluster, MovedSlotIsFollowedAndRemembered) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_NE(cluster, nullptr);
  auto client = MustConnect(TestSettings(cluster->addresses(), true));
  ASSERT_TRUE(client);
  const std::string key = "moving";
  const int slot = KeySlot(key);
  ASSERT_TRUE((*client)->Set(key, "v1", {}));
  const int from = cluster->NodeOfSlot(slot);
  const int to = (from + 1) % cluster->size();
  EXPECT_EQ(shardsOf(*client).NodeOf(slot), cluster->node(from).address());

  ASSERT_TRUE(cluster->MoveSlot(slot, to));
  // The client's slot map still names the old owner, so this read is first answered with MOVED and
  // must be repeated at the new one.
  auto value = (*client)->Get(key);
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "v1");
  // The redirection also updated the map, so later commands go straight to the new owner.
  EXPECT_EQ(shardsOf(*client).NodeOf(slot), cluster->node(to).address());

  // Pipelines and transactions sent to the old owner end up at the new one.
  ASSERT_TRUE(cluster->MoveSlot(slot, from));
  auto pipeline = (*client)->Pipeline();
  pipeline->Do({"GET", key});
  // A key of its own slot in the middle checks that replies keep queue order when part of the
  // pipeline is redirected.
  pipeline->Do({"SET", "other", "o"});
  pipeline->Do({"GET", key});
  auto replies = pipeline->Exec();
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].text, "v1");
  EXPECT_EQ((*replies)[1].text, "OK");
  EXPECT_EQ((*replies)[2].text, "v1");

  ASSERT_TRUE(cluster->MoveSlot(slot, to));
  auto tx = (*client)->TxPipeline();
  // APPEND makes a repeat visible: running the transaction twice would leave "v1++".
  tx->Do({"APPEND", key, "+"});
  tx->Do({"GET", key});
  replies = tx->Exec();
  ASSERT_TRUE(replies) << replies.error().Message();
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[1].text, "v1+");
  // Run once only, on the new owner.
  EXPECT_EQ(cluster->node(to).Cli({"GET", key}), "v1+\n");
}

TEST(RedisCluster, AskDuringMigrationIsFollowedOnce) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_NE(cluster, nullptr);
  auto client = MustConnect(TestSettings(cluster->addresses(), true));
  ASSERT_TRUE(client);
  // Both keys hash only "asked", so they share a slot and one can migrate while the other stays.
  const std::string key = "{asked}gone";
  const std::string stays = "{asked}stays";
  const int slot = KeySlot(key);
  const std::string s = std::to_string(slot);
  ASSERT_TRUE((*client)->Set(key, "moved-value", {}));
  ASSERT_TRUE((*client)->Set(stays, "old-home", {}));
  const int from = cluster->NodeOfSlot(slot);
  const int to = (from + 1) % cluster->size();
  auto& source = cluster->node(from);
  auto& target = cluster->node(to);

  // The slot half migrated: one key already on the target.
  ASSERT_EQ(target.Cli({"CLUSTER", "SETSLOT", s, "IMPORTING", cluster->NodeId(from)}), "OK\n");
  ASSERT_EQ(source.Cli({"CLUSTER", "SETSLOT", s, "MIGRATING", cluster->NodeId(to)}), "OK\n");
  ASSERT_EQ(source.Cli({"MIGRATE", "127.0.0.1", std::to_string(target.port()), key, "0", "5000"}),
            "OK\n");

  // The source no longer has this key and answers ASK, so the client has to fetch it from the
  // target.
  EXPECT_EQ((*client)->Get(key).value_or(""), "moved-value");
  // This key is still on the source, which answers without any redirection.
  EXPECT_EQ((*client)->Get(stays).value_or(""), "old-home");
  // ASK is for one command: the slot still belongs to the source.
  EXPECT_EQ(shardsOf(*client).NodeOf(slot), source.address());
  // A second read takes the same detour through the source again.
  EXPECT_EQ((*client)->Get(key).value_or(""), "moved-value");
}

TEST(RedisCluster, KilledNodeGivesErrorsUntilItIsBack) {
  auto cluster = RedisCluster::Start(3);
  ASSERT_NE(cluster, nullptr);
  auto client = MustConnect(TestSettings(cluster->addresses(), true, "", 2));
  ASSERT_TRUE(client);
  // One key on the node to be killed and one on a node that stays up.
  const std::string lost = keyOnNode(*cluster, 2, "lost");
  const std::string kept = keyOnNode(*cluster, 0, "kept");
  ASSERT_FALSE(lost.empty());
  ASSERT_FALSE(kept.empty());
  ASSERT_TRUE((*client)->Set(lost, "1", {}));
  ASSERT_TRUE((*client)->Set(kept, "1", {}));

  ASSERT_TRUE(cluster->node(2).Kill());
  // Repeated because the first read may meet a pooled connection that has died, while later ones
  // have to dial; all must report the dial error.
  for (int i = 0; i < 3; ++i) {
    auto value = (*client)->Get(lost);
    ASSERT_FALSE(value);
    // A nil error would make an outage look like a missing key.
    EXPECT_FALSE(value.error().IsRedisNil());
    EXPECT_TRUE(value.error().Message().starts_with("dial tcp " + cluster->node(2).address()))
        << value.error().Message();
  }
  EXPECT_EQ((*client)->Get(kept).value_or(""), "1");
  auto pipeline = (*client)->Pipeline();
  pipeline->Do({"GET", kept});
  pipeline->Do({"GET", lost});
  // One unreachable node fails the pipeline as a whole, although the other command could have been
  // answered.
  EXPECT_FALSE(pipeline->Exec());

  ASSERT_TRUE(cluster->node(2).Restart());
  // The restarted node has to rejoin first; until then the cluster may refuse commands.
  ASSERT_TRUE(cluster->WaitHealthy());
  // The same client recovers without a new Connect.
  EXPECT_TRUE((*client)->Get(lost).error().IsRedisNil());  // nothing kept on disk
  ASSERT_TRUE((*client)->Set(lost, "2", {}));
  EXPECT_EQ((*client)->Get(lost).value_or(""), "2");
  EXPECT_EQ((*client)->Get(kept).value_or(""), "1");
}

TEST(RedisCluster, PasswordIsSentToEveryNode) {
  testsupport::RedisClusterOptions options;
  options.password = "cluster-pw";
  auto cluster = RedisCluster::Start(options);
  ASSERT_NE(cluster, nullptr);
  struct Case {
    std::string password;
    std::string error_prefix;  // empty: works
  };
  const Case cases[] = {
      {"", "NOAUTH Authentication required."}, {"wrong", "WRONGPASS"}, {"cluster-pw", ""}};
  for (const Case& c : cases) {
    // Only node 0 is given, so the client learns of the others from the cluster and must log in to
    // them with the same password.
    RedisDB db = Connect(TestSettings({cluster->node(0).address()}, true, c.password));
    if (!c.error_prefix.empty()) {
      ASSERT_TRUE(db.error) << c.password;
      EXPECT_TRUE(db.error->Message().starts_with(c.error_prefix)) << db.error->Message();
      continue;
    }
    ASSERT_FALSE(db.error) << db.error->Message();
    for (int n = 0; n < cluster->size(); ++n) {
      // One key per node forces a command, and so an authenticated connection, to each master.
      const std::string key = keyOnNode(*cluster, n, "secret");
      ASSERT_TRUE(db.client->Set(key, "v", {})) << key;
      EXPECT_EQ(db.client->Get(key).value_or(""), "v");
    }
    db.cleanup();
  }
}

}  // namespace
}  // namespace fennick::redisdb
