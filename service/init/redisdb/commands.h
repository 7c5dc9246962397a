// The Client operations spelled as Redis commands, shared by the single-node
// and the cluster facades: each operation builds its command, hands it to Run
// and reads the reply. The facades only decide where a command goes.
#pragma once

#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"
#include "service/init/redisdb/connection.h"

namespace fennick::redisdb {

class Commands : public Client {
 public:
  errors::Result<std::string> Get(std::string_view key) override;
  errors::Result<std::string> HGet(std::string_view key, std::string_view field) override;
  errors::Result<std::vector<std::optional<std::string>>> HMGet(
      std::string_view key, const std::vector<std::string>& fields) override;
  errors::Result<std::int64_t> Del(const std::vector<std::string>& keys) override;
  errors::Result<std::int64_t> HDel(std::string_view key,
                                    const std::vector<std::string>& fields) override;
  errors::Result<std::string> Set(std::string_view key, std::string_view value,
                                  std::chrono::milliseconds expiration) override;
  errors::Result<std::int64_t> HSet(std::string_view key, const FieldValues& values) override;
  errors::Result<bool> HMSet(std::string_view key, const FieldValues& values) override;
  errors::Result<bool> HSetNX(std::string_view key, std::string_view field,
                              std::string_view value) override;
  errors::Result<bool> SetNX(std::string_view key, std::string_view value,
                             std::chrono::milliseconds expiration) override;
  errors::Result<std::map<std::string, std::string>> HGetAll(std::string_view key) override;
  errors::Result<std::int64_t> Exists(const std::vector<std::string>& keys) override;

  // PING; its reply text ("PONG") or the error that stopped it.
  errors::Result<std::string> Ping();
  // Closes every connection; afterwards every operation fails with
  // ErrClientClosed(). Closing twice is an error.
  virtual errors::Status Close() = 0;

 protected:
  // Sends one command where it belongs and returns its reply; server errors are
  // kError replies, transport failures the error.
  virtual errors::Result<Reply> Run(Command command) = 0;
};

// The expiry arguments of SET: none for 0 or less, "EX <seconds>" for whole
// seconds, "PX <milliseconds>" otherwise.
void AppendExpiration(Command& command, std::chrono::milliseconds expiration);

// `commands` between MULTI and EXEC.
std::vector<Command> InTransaction(const std::vector<Command>& commands);

}  // namespace fennick::redisdb
