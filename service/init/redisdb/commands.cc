/*
 * Turns each client operation into a list of arguments, passes it to the virtual Run of the
 * derived facade, and converts the Reply with the reader that fits the command's answer. Arguments
 * stay separate strings all the way, so keys and values need no quoting or escaping. No state is
 * held here: whatever Run returns, reply or failure, goes straight into the reader. InTransaction
 * is the exception, since it wraps a whole batch for a pipeline instead of running anything.
 */
#include "service/init/redisdb/commands.h"

#include "service/init/redisdb/reply.h"

namespace fennick::redisdb {
namespace {

// Copies the views into owned strings, so the command stays valid after the caller's key and value
// are gone.
Command command(std::initializer_list<std::string_view> head) {
  Command out;
  out.reserve(head.size());
  for (std::string_view part : head) out.emplace_back(part);
  return out;
}

void appendAll(Command& out, const std::vector<std::string>& items) {
  out.insert(out.end(), items.begin(), items.end());
}

// Alternates fields and values, the order HSET and HMSET expect: a=1 and b=2 become a, 1, b, 2.
void appendPairs(Command& out, const FieldValues& values) {
  for (const auto& [field, value] : values) {
    out.push_back(field);
    out.push_back(value);
  }
}

}  // namespace

void AppendExpiration(Command& out, std::chrono::milliseconds expiration) {
  // Redis rejects an expiry of 0, so no argument is added and the key is stored without one.
  if (expiration.count() <= 0) return;
  // 2000 ms becomes EX 2; 1500 ms would lose its half second that way, so it becomes PX 1500.
  if (expiration.count() % 1000 == 0) {
    out.push_back("EX");
    out.push_back(std::to_string(expiration.count() / 1000));
  } else {
    out.push_back("PX");
    out.push_back(std::to_string(expiration.count()));
  }
}

std::vector<Command> InTransaction(const std::vector<Command>& commands) {
  std::vector<Command> out;
  out.reserve(commands.size() + 2);
  out.push_back({"MULTI"});
  out.insert(out.end(), commands.begin(), commands.end());
  out.push_back({"EXEC"});
  return out;
}

errors::Result<std::string> Commands::Get(std::string_view key) {
  return ReadString(Run(command({"GET", key})));
}

errors::Result<std::string> Commands::HGet(std::string_view key, std::string_view field) {
  return ReadString(Run(command({"HGET", key, field})));
}

errors::Result<std::vector<std::optional<std::string>>> Commands::HMGet(
    std::string_view key, const std::vector<std::string>& fields) {
  Command c = command({"HMGET", key});
  appendAll(c, fields);
  return ReadOptionalStrings(Run(std::move(c)));
}

errors::Result<std::int64_t> Commands::Del(const std::vector<std::string>& keys) {
  Command c = command({"DEL"});
  appendAll(c, keys);
  return ReadInteger(Run(std::move(c)));
}

errors::Result<std::int64_t> Commands::HDel(std::string_view key,
                                            const std::vector<std::string>& fields) {
  Command c = command({"HDEL", key});
  appendAll(c, fields);
  return ReadInteger(Run(std::move(c)));
}

errors::Result<std::string> Commands::Set(std::string_view key, std::string_view value,
                                          std::chrono::milliseconds expiration) {
  Command c = command({"SET", key, value});
  AppendExpiration(c, expiration);
  return ReadString(Run(std::move(c)));
}

errors::Result<std::int64_t> Commands::HSet(std::string_view key, const FieldValues& values) {
  Command c = command({"HSET", key});
  appendPairs(c, values);
  return ReadInteger(Run(std::move(c)));
}

// Takes the same arguments as HSet but needs another reader: HMSET answers with a status, HSET
// with the number of fields it added.
errors::Result<bool> Commands::HMSet(std::string_view key, const FieldValues& values) {
  Command c = command({"HMSET", key});
  appendPairs(c, values);
  return ReadBool(Run(std::move(c)));
}

errors::Result<bool> Commands::HSetNX(std::string_view key, std::string_view field,
                                      std::string_view value) {
  return ReadBool(Run(command({"HSETNX", key, field, value})));
}

errors::Result<bool> Commands::SetNX(std::string_view key, std::string_view value,
                                     std::chrono::milliseconds expiration) {
  // SETNX has no expiry argument. With an expiry, SET with NX does both in one atomic step, so the
  // key cannot be left without its expiry. The answers differ in kind, an integer from SETNX but
  // OK or nil from SET, and both go through ReadBool.
  if (expiration.count() <= 0) return ReadBool(Run(command({"SETNX", key, value})));
  Command c = command({"SET", key, value});
  AppendExpiration(c, expiration);
  c.push_back("NX");
  return ReadBool(Run(std::move(c)));
}

errors::Result<std::map<std::string, std::string>> Commands::HGetAll(std::string_view key) {
  return ReadStringMap(Run(command({"HGETALL", key})));
}

errors::Result<std::int64_t> Commands::Exists(const std::vector<std::string>& keys) {
  Command c = command({"EXISTS"});
  appendAll(c, keys);
  return ReadInteger(Run(std::move(c)));
}

errors::Result<std::string> Commands::Ping() { return ReadString(Run(command({"PING"}))); }

}  // namespace fennick::redisdb
