// Turning raw replies into the values the Client operations return, and the
// client's own error values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/redisdb/client.h"

struct redisReply;

namespace fennick::redisdb {

// The error every operation returns once the client has been closed.
errors::Error ErrClientClosed();  // "redis: client is closed"

// Copies a hiredis reply (and its elements) into a Reply.
Reply FromHiredis(const redisReply& raw);

// Readers for the reply of one command. A transport error passes through; a
// server error reply becomes an error with the server's text; a nil reply
// becomes the nil error where the operation has no other way to show it.
errors::Result<std::string> ReadString(errors::Result<Reply> reply);
errors::Result<std::int64_t> ReadInteger(errors::Result<Reply> reply);
// An integer reply is true when not 0, a status reply when "OK"; nil is false.
errors::Result<bool> ReadBool(errors::Result<Reply> reply);
errors::Result<std::vector<std::optional<std::string>>> ReadOptionalStrings(
    errors::Result<Reply> reply);
// A flat field, value, field, value ... array.
errors::Result<std::map<std::string, std::string>> ReadStringMap(errors::Result<Reply> reply);

// The replies of the commands of one MULTI ... EXEC exchange, given every reply
// of that exchange (MULTI's, one per queued command, EXEC's). A command refused
// while queuing aborts the transaction: its error is returned.
errors::Result<std::vector<Reply>> ReadTransaction(const std::vector<Reply>& exchanged);

// A cluster redirection carried by an error reply: "MOVED <slot> <host:port>" or
// "ASK <slot> <host:port>".
struct Redirect {
  enum class Kind { kMoved, kAsk };
  Kind kind;
  int slot = 0;
  std::string address;
};
std::optional<Redirect> ParseRedirect(const Reply& reply);

}  // namespace fennick::redisdb
