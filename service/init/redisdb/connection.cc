/*
 * Drives one hiredis context through its life: parse the address, connect, set the time-outs,
 * authenticate, then exchange batches of commands. Dial already uses Do for AUTH, and Do is
 * Exchange with a batch of one. A hiredis failure during an exchange goes through transportError,
 * which sets broken_; from then on Exchange refuses to run and Stale answers true, because late
 * replies could be matched to the wrong commands. An error reply from the server is ordinary data
 * and leaves the connection usable.
 */
#include "service/init/redisdb/connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "service/init/redisdb/reply.h"
#include "service/util/strfmt/errorf.h"

namespace fennick::redisdb {
namespace {

// 1500 ms becomes 1 s and 500000 µs; taking the remainder keeps tv_usec below one million, as the
// socket calls require.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// hiredis reports an expired socket time-out as EAGAIN's text.
std::string describe(const redisContext* c) {
  const std::string text = c->errstr;
  if (c->err == REDIS_ERR_IO &&
      (text == std::strerror(EAGAIN) || text == std::strerror(EWOULDBLOCK))) {
    return "i/o timeout";
  }
  if (c->err == REDIS_ERR_EOF) return "EOF";
  return text.empty() ? "unknown error" : text;
}

}  // namespace

std::string Endpoint::Address() const {
  // An IPv6 host gets its brackets back, "::1" and 6379 giving "[::1]:6379", which ParseAddress
  // can read again.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

errors::Result<Endpoint> ParseAddress(std::string_view address) {
  if (address.empty()) return Endpoint{"127.0.0.1", 6379};
  // The last colon splits off the port, so "[::1]:6379" gives "[::1]" and "6379". An unbracketed
  // "::1:6379" is refused below, because its host still holds colons.
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Fail(errors::Errorf("address %s: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  std::string_view port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return errors::Fail(errors::Errorf("address %s: too many colons in address", address));
  }
  int port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit without an error, so the end is compared too: "6379x"
  // yields 6379 but stops short and is refused.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port <= 0 || port > 65535) {
    return errors::Fail(errors::Errorf("address %s: invalid port", address));
  }
  return Endpoint{host.empty() ? "127.0.0.1" : std::string(host), port};
}

Connection::Connection(redisContext* context, std::string address)
    : context_(context), address_(std::move(address)) {}

Connection::~Connection() { redisFree(context_); }

errors::Result<std::unique_ptr<Connection>> Connection::Dial(const Endpoint& endpoint,
                                                             const ConnectionOptions& options) {
  const std::string address = endpoint.Address();
  redisContext* c = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port,
                                            toTimeval(options.dial_timeout));
  if (c == nullptr) {
    return errors::Fail(errors::Errorf("dial tcp %s: cannot allocate a connection", address));
  }
  if (c->err) {
    // The message is built before redisFree because describe reads the context.
    auto error = errors::Errorf("dial tcp %s: %s", address, describe(c));
    redisFree(c);
    return errors::Fail(std::move(error));
  }
  // From here the connection owns the context, so each early return below frees it through the
  // destructor.
  std::unique_ptr<Connection> connection(new Connection(c, address));
  // hiredis sets one time-out for both directions; the write time-out is set on
  // the socket afterwards so that each keeps its own value.
  const timeval read_tv = toTimeval(options.read_timeout);
  const timeval write_tv = toTimeval(options.write_timeout);
  if (redisSetTimeout(c, read_tv) != REDIS_OK ||
      ::setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &write_tv, sizeof write_tv) != 0) {
    return errors::Fail(errors::Errorf("dial tcp %s: cannot set time-outs", address));
  }
  if (!options.password.empty()) {
    auto auth = connection->Do({"AUTH", options.password});
    if (!auth) return errors::Fail(std::move(auth.error()));
    if (auth->type == Reply::Type::kError) return errors::Fail(errors::New(auth->text));
  }
  return connection;
}

errors::Error Connection::transportError(std::string_view operation) {
  broken_ = true;
  return errors::Errorf("%s tcp %s: %s", operation, address_, describe(context_));
}

errors::Result<std::vector<Reply>> Connection::Exchange(std::span<const Command> commands) {
  if (broken_) return errors::Fail(errors::Errorf("redis %s: connection is broken", address_));
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const Command& command : commands) {
    // Lengths travel with the pointers, so arguments may contain zero bytes. hiredis formats the
    // arguments into its own output buffer during the call, which is why both arrays can be reused
    // for the next command.
    argv.clear();
    lengths.clear();
    for (const std::string& arg : command) {
      argv.push_back(arg.data());
      lengths.push_back(arg.size());
    }
    if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(),
                               lengths.data()) != REDIS_OK) {
      return errors::Fail(transportError("write"));
    }
  }
  int done = 0;
  // Appending only filled the buffer, and one write may send just part of it, so this repeats
  // until hiredis reports it empty.
  while (!done) {
    if (redisBufferWrite(context_, &done) != REDIS_OK) return errors::Fail(transportError("write"));
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    void* raw = nullptr;
    // A failure midway drops the replies already read, and the caller cannot tell how many
    // commands the server ran.
    if (redisGetReply(context_, &raw) != REDIS_OK || raw == nullptr) {
      return errors::Fail(transportError("read"));
    }
    replies.push_back(FromHiredis(*static_cast<redisReply*>(raw)));
    freeReplyObject(raw);
  }
  return replies;
}

errors::Result<Reply> Connection::Do(const Command& command) {
  auto replies = Exchange(std::span<const Command>(&command, 1));
  if (!replies) return errors::Fail(std::move(replies.error()));
  // A successful Exchange holds one reply per command, so the front element exists.
  return std::move(replies->front());
}

bool Connection::Stale() const {
  if (broken_) return true;
  pollfd p{context_->fd, POLLIN, 0};
  // The zero time-out makes poll return at once: 0 means a quiet socket, 1 a readable or closed
  // one, and -1, a failure of poll itself, also counts as stale.
  const int ready = ::poll(&p, 1, 0);
  // A server never speaks to an idle client: anything readable is the end of
  // the connection (EOF, reset) or garbage.
  return ready != 0;
}

}  // namespace fennick::redisdb
