// Parsing of addresses, redirections, slot maps and transaction replies.
#include <gtest/gtest.h>

#include <string>

#include "service/init/redisdb/connection.h"
#include "service/init/redisdb/crc16.h"
#include "service/init/redisdb/reply.h"
#include "service/init/redisdb/shards.h"

namespace fennick::redisdb {
namespace {

// Feeds hand-built strings and Reply values straight into the parsing functions, so no server is
// needed. Small builders such as integer and array make the reply trees that a server would send.
// Slot ranges parsed from such a tree go on into a SlotMap, which is then queried and changed.
// Refused input shows as a false result, and where the server supplied an error its text must come
// through unchanged.
TEST(ParseAddress, Forms) {
  struct Case {
    std::string input;
    std::string host;  // empty: an error is expected
    int port;
  };
  const Case cases[] = {
      {"", "127.0.0.1", 6379},      {"10.0.0.5:7000", "10.0.0.5", 7000},
      {":6380", "127.0.0.1", 6380}, {"redis.local:6379", "redis.local", 6379},
      {"[::1]:6379", "::1", 6379},  {"10.0.0.5", "", 0},
      {"10.0.0.5:", "", 0},         {"10.0.0.5:0", "", 0},
      {"10.0.0.5:65536", "", 0},    {"10.0.0.5:63x", "", 0},
      {"::1:6379", "", 0},
  };
  for (const Case& c : cases) {
    auto endpoint = ParseAddress(c.input);
    if (c.host.empty()) {
      EXPECT_FALSE(endpoint) << c.input;
      continue;
    }
    ASSERT_TRUE(endpoint) << c.input << ": " << endpoint.error().Message();
    EXPECT_EQ(endpoint->host, c.host) << c.input;
    EXPECT_EQ(endpoint->port, c.port) << c.input;
  }
  // Parsing strips the brackets and Address() puts them back, so its text can be parsed again.
  EXPECT_EQ((Endpoint{"::1", 6379}.Address()), "[::1]:6379");
}

Reply error(std::string text) { return Reply{Reply::Type::kError, std::move(text), 0, {}}; }

TEST(ParseRedirect, MovedAskAndOthers) {
  auto moved = ParseRedirect(error("MOVED 3999 127.0.0.1:6381"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, Redirect::Kind::kMoved);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->address, "127.0.0.1:6381");

  auto ask = ParseRedirect(error("ASK 12182 :7002"));
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->kind, Redirect::Kind::kAsk);
  EXPECT_EQ(ask->slot, 12182);
  EXPECT_EQ(ask->address, ":7002");

  // Near misses: the word not at the start, a slot that is no number, and an address that is
  // absent or empty.
  for (const char* text : {"ERR MOVED", "MOVED x 1.2.3.4:5", "MOVED 12", "MOVED 12 ",
                           "CROSSSLOT Keys in request don't hash to the same slot"}) {
    EXPECT_FALSE(ParseRedirect(error(text))) << text;
  }
  // A value that looks like a redirection is data, not a redirection.
  EXPECT_FALSE(ParseRedirect(Reply{Reply::Type::kString, "MOVED 1 a:1", 0, {}}));
}

Reply integer(std::int64_t v) { return Reply{Reply::Type::kInteger, "", v, {}}; }
Reply text(std::string s) { return Reply{Reply::Type::kString, std::move(s), 0, {}}; }
Reply array(std::vector<Reply> e) { return Reply{Reply::Type::kArray, "", 0, std::move(e)}; }

TEST(ParseClusterSlots, RangesAndUnknownHost) {
  // Each entry holds the first slot, the last slot and then the nodes. The first node gives the
  // range its address, so the replica on port 7009 does not appear. An empty host is replaced by
  // the second argument, here 10.0.0.2.
  Reply reply = array({
      array({integer(0), integer(5460), array({text("10.0.0.1"), integer(7000), text("id1")})}),
      array({integer(5461), integer(16383), array({text(""), integer(7001), text("id2")}),
             array({text("10.0.0.9"), integer(7009), text("replica")})}),
  });
  auto ranges = ParseClusterSlots(reply, "10.0.0.2");
  ASSERT_TRUE(ranges) << ranges.error().Message();
  ASSERT_EQ(ranges->size(), 2u);
  EXPECT_EQ((*ranges)[0].address, "10.0.0.1:7000");
  EXPECT_EQ((*ranges)[1].first, 5461);
  EXPECT_EQ((*ranges)[1].address, "10.0.0.2:7001");

  SlotMap map;
  EXPECT_TRUE(map.empty());
  map.Replace(*ranges);
  EXPECT_EQ(map.NodeOf(0), "10.0.0.1:7000");
  EXPECT_EQ(map.NodeOf(5461), "10.0.0.2:7001");
  EXPECT_EQ(map.Nodes(), (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));
  // Moves one slot only: slot 1 came from the same range and keeps its node.
  map.Assign(0, "10.0.0.3:7003");
  EXPECT_EQ(map.NodeOf(0), "10.0.0.3:7003");
  EXPECT_EQ(map.NodeOf(1), "10.0.0.1:7000");

  // In turn: not an array, a range that runs backwards from 5 to 1, and slot 16384, one past the
  // last valid slot 16383.
  for (const Reply& bad :
       {text("x"), array({array({integer(5), integer(1), array({})})}),
        array({array({integer(0), integer(16384), array({text("h"), integer(1)})})})}) {
    EXPECT_FALSE(ParseClusterSlots(bad, "h"));
  }
  EXPECT_EQ(ParseClusterSlots(error("ERR This instance has cluster support disabled"), "h")
                .error()
                .Message(),
            "ERR This instance has cluster support disabled");
}

TEST(CommandSlot, KeyPosition) {
  EXPECT_EQ(CommandSlot({"HGET", "authToken", "p1"}), KeySlot("authToken"));
  EXPECT_EQ(CommandSlot({"EVAL", "return 1", "1", "k1", "arg"}), KeySlot("k1"));
  // The command name may be in lower case. The key count is the third word and the first key
  // follows it; of "{t}a" only the tag t is hashed.
  EXPECT_EQ(CommandSlot({"evalsha", "abc", "2", "{t}a", "{t}b"}), KeySlot("t"));
  EXPECT_EQ(CommandSlot({"EVAL", "return 1", "0"}), std::nullopt);
  EXPECT_EQ(CommandSlot({"PING"}), std::nullopt);
}

TEST(ReadTransaction, Outcomes) {
  const Reply ok{Reply::Type::kStatus, "OK", 0, {}};
  const Reply queued{Reply::Type::kStatus, "QUEUED", 0, {}};
  // One reply for each command sent: OK for MULTI, QUEUED twice, then EXEC's array. Only the two
  // results in that array are returned.
  auto replies = ReadTransaction({ok, queued, queued, array({integer(1), text("v")})});
  ASSERT_TRUE(replies);
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[1].text, "v");

  // A command refused while queuing: its error, not the generic EXECABORT.
  auto aborted =
      ReadTransaction({ok, queued, error("ERR wrong number of arguments for 'hget' command"),
                       error("EXECABORT Transaction discarded because of previous errors.")});
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().Message(), "ERR wrong number of arguments for 'hget' command");

  EXPECT_FALSE(ReadTransaction({ok, queued, Reply{}}));    // EXEC nil: aborted
  EXPECT_FALSE(ReadTransaction({ok, queued, array({})}));  // reply count mismatch
  EXPECT_FALSE(ReadTransaction({error("ERR MULTI calls can not be nested"), array({})}));
}

}  // namespace
}  // namespace fennick::redisdb
