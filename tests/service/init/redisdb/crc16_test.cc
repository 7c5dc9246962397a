#include "service/init/redisdb/crc16.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/redis/redis_server.h"

namespace fennick::redisdb {
namespace {

TEST(Crc16, CheckValue) {
  // The standard check input of CRC-16/XMODEM.
  EXPECT_EQ(Crc16("123456789"), 0x31C3);
  EXPECT_EQ(Crc16(""), 0);
}

TEST(KeySlot, HashTags) {
  struct Case {
    std::string key;
    std::string hashed;  // the part of the key that decides the slot
  };
  const Case cases[] = {
      {"{user1000}.following", "user1000"},
      {"foo{bar}{zap}", "bar"},      // only the first tag counts
      {"foo{}{bar}", "foo{}{bar}"},  // an empty first tag: the whole key
      {"foo{{bar}}zap", "{bar"},     // from the first "{" to the next "}"
      {"foo{bar", "foo{bar"},        // no closing brace
      {"foo}bar{", "foo}bar{"},
      {"{a}", "a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeySlot(c.key), KeySlot(c.hashed)) << c.key;
    EXPECT_EQ(KeySlot(c.key), Crc16(c.hashed) % kClusterSlots) << c.key;
  }
}

// The slots must be the ones a real cluster node computes, or every routed
// command would land on the wrong master.
TEST(KeySlot, AgreesWithClusterKeyslot) {
  testsupport::RedisServer::Options options;
  options.cluster = true;
  auto server = testsupport::RedisServer::Start(options);
  ASSERT_NE(server, nullptr);
  // (Keys go through redis-cli's command line, so none holds a NUL byte.)
  const std::string keys[] = {"foo",       "bar",      "authToken",  "{user1000}.a",
                              "a{}b",      "x{y}z{w}", "with space", "é-ünicode",
                              "123456789", "{}",       "}{",         std::string(300, 'q')};
  for (const std::string& key : keys) {
    const std::string out = server->Cli({"CLUSTER", "KEYSLOT", key});
    ASSERT_FALSE(out.empty()) << key;
    EXPECT_EQ(KeySlot(key), std::stoi(out)) << key;
  }
}

}  // namespace
}  // namespace fennick::redisdb
