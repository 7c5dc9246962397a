/*
 * Hiredis replies are copied into Reply trees, and the readers then turn one reply into a typed
 * value or an error. The readers check in the same order: a failed Result is passed on first, then
 * the reply's type decides between a value, the server's error and a mismatch. They take the
 * Result by value so that text can be moved out of it. The transaction reader works on the list of
 * replies from one exchange instead, and the redirect parser inspects error text without changing
 * the reply.
 */
#include "service/init/redisdb/reply.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <string_view>
#include <utility>

#include "service/util/strfmt/errorf.h"

namespace fennick::redisdb {
namespace {

errors::Error unexpected(const Reply& reply, std::string_view wanted) {
  return errors::Errorf("redis: unexpected reply (type %d) where %s was expected",
                        static_cast<int>(reply.type), wanted);
}

}  // namespace

errors::Error ErrClientClosed() { return errors::New("redis: client is closed"); }

// The result holds no pointer into `raw`, so the hiredis reply can be freed once this returns.
// Nested arrays are copied by recursion, one call per element.
Reply FromHiredis(const redisReply& raw) {
  Reply reply;
  switch (raw.type) {
    case REDIS_REPLY_STRING:
      reply.type = Reply::Type::kString;
      // Passing the length keeps NUL bytes inside a binary value; copying up to the first NUL
      // would cut it short.
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_STATUS:
      reply.type = Reply::Type::kStatus;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_ERROR:
      reply.type = Reply::Type::kError;
      reply.text.assign(raw.str, raw.len);
      break;
    case REDIS_REPLY_INTEGER:
      reply.type = Reply::Type::kInteger;
      reply.integer = raw.integer;
      break;
    case REDIS_REPLY_ARRAY:
      reply.type = Reply::Type::kArray;
      reply.elements.reserve(raw.elements);
      for (size_t i = 0; i < raw.elements; ++i) {
        reply.elements.push_back(FromHiredis(*raw.element[i]));
      }
      break;
    // REDIS_REPLY_NIL is handled here, as is any type not named above.
    default:
      reply.type = Reply::Type::kNil;
      break;
  }
  return reply;
}

errors::Result<std::string> ReadString(errors::Result<Reply> reply) {
  if (!reply) return errors::Fail(std::move(reply.error()));
  switch (reply->type) {
    case Reply::Type::kString:
    case Reply::Type::kStatus:
      return std::move(reply->text);
    case Reply::Type::kInteger:
      // Integers are given in decimal, so a reply of 42 reads as "42".
      return std::to_string(reply->integer);
    case Reply::Type::kNil:
      return errors::Fail(errors::RedisNil());
    case Reply::Type::kError:
      return errors::Fail(errors::New(std::move(reply->text)));
    default:
      return errors::Fail(unexpected(*reply, "a string"));
  }
}

errors::Result<std::int64_t> ReadInteger(errors::Result<Reply> reply) {
  if (!reply) return errors::Fail(std::move(reply.error()));
  switch (reply->type) {
    case Reply::Type::kInteger:
      return reply->integer;
    case Reply::Type::kNil:
      return errors::Fail(errors::RedisNil());
    case Reply::Type::kError:
      return errors::Fail(errors::New(std::move(reply->text)));
    default:
      return errors::Fail(unexpected(*reply, "an integer"));
  }
}

errors::Result<bool> ReadBool(errors::Result<Reply> reply) {
  if (!reply) return errors::Fail(std::move(reply.error()));
  switch (reply->type) {
    case Reply::Type::kInteger:
      return reply->integer != 0;
    case Reply::Type::kStatus:
      return reply->text == "OK";
    case Reply::Type::kNil:
      // SET ... NX answers nil when the key was not set.
      return false;
    case Reply::Type::kError:
      return errors::Fail(errors::New(std::move(reply->text)));
    default:
      return errors::Fail(unexpected(*reply, "a boolean"));
  }
}

errors::Result<std::vector<std::optional<std::string>>> ReadOptionalStrings(
    errors::Result<Reply> reply) {
  if (!reply) return errors::Fail(std::move(reply.error()));
  if (reply->type == Reply::Type::kError) {
    return errors::Fail(errors::New(std::move(reply->text)));
  }
  if (reply->type != Reply::Type::kArray) return errors::Fail(unexpected(*reply, "an array"));
  std::vector<std::optional<std::string>> values;
  // Elements keep their positions, so the value at index i belongs to the i-th element of the
  // reply. A nil element becomes nullopt, which keeps a missing value distinct from an empty
  // string.
  values.reserve(reply->elements.size());
  for (auto& element : reply->elements) {
    if (element.type == Reply::Type::kNil) {
      values.emplace_back(std::nullopt);
    } else if (element.type == Reply::Type::kInteger) {
      values.emplace_back(std::to_string(element.integer));
    } else {
      values.emplace_back(std::move(element.text));
    }
  }
  return values;
}

errors::Result<std::map<std::string, std::string>> ReadStringMap(errors::Result<Reply> reply) {
  if (!reply) return errors::Fail(std::move(reply.error()));
  if (reply->type == Reply::Type::kError) {
    return errors::Fail(errors::New(std::move(reply->text)));
  }
  // An odd number of elements would leave the last field without a value, so it is refused before
  // anything is moved out.
  if (reply->type != Reply::Type::kArray || reply->elements.size() % 2 != 0) {
    return errors::Fail(unexpected(*reply, "a field/value array"));
  }
  std::map<std::string, std::string> values;
  for (size_t i = 0; i + 1 < reply->elements.size(); i += 2) {
    // A field that occurs twice keeps its later value.
    values[std::move(reply->elements[i].text)] = std::move(reply->elements[i + 1].text);
  }
  return values;
}

errors::Result<std::vector<Reply>> ReadTransaction(const std::vector<Reply>& exchanged) {
  // MULTI's and EXEC's replies are the least an exchange can hold. Two commands give four replies:
  // MULTI's, two from queuing, and EXEC's, whose array must then have 4 - 2 = 2 elements.
  if (exchanged.size() < 2) return errors::Fail(errors::New("redis: incomplete transaction"));
  if (exchanged.front().type == Reply::Type::kError) {
    return errors::Fail(errors::New(exchanged.front().text));
  }
  const Reply& exec = exchanged.back();
  if (exec.type == Reply::Type::kError) {
    // When queuing failed, EXEC's own error only says that the transaction was discarded. The
    // first queuing error tells why, so it is preferred.
    for (size_t i = 1; i + 1 < exchanged.size(); ++i) {
      if (exchanged[i].type == Reply::Type::kError) {
        return errors::Fail(errors::New(exchanged[i].text));
      }
    }
    return errors::Fail(errors::New(exec.text));
  }
  // EXEC answers nil when a watched key has changed; none of the commands ran.
  if (exec.type == Reply::Type::kNil) {
    return errors::Fail(errors::New("redis: transaction failed"));
  }
  if (exec.type != Reply::Type::kArray || exec.elements.size() != exchanged.size() - 2) {
    return errors::Fail(unexpected(exec, "the transaction's replies"));
  }
  // A command that failed while EXEC ran is still an error element in this list, so callers must
  // look at each reply.
  return exec.elements;
}

// For "MOVED 3999 host:6381" the prefix of 6 characters is dropped, the space is found at index 4,
// 3999 becomes the slot and "host:6381" the address. The slot's range is not checked here;
// SlotMap::Assign ignores one outside the map.
std::optional<Redirect> ParseRedirect(const Reply& reply) {
  if (reply.type != Reply::Type::kError) return std::nullopt;
  std::string_view text = reply.text;
  Redirect redirect;
  if (text.starts_with("MOVED ")) {
    redirect.kind = Redirect::Kind::kMoved;
    text.remove_prefix(6);
  } else if (text.starts_with("ASK ")) {
    redirect.kind = Redirect::Kind::kAsk;
    text.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const auto space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + space, redirect.slot);
  // Parsing must stop exactly at the space, so a slot such as "39x9" is refused instead of being
  // read as 39.
  if (ec != std::errc() || end != text.data() + space) return std::nullopt;
  redirect.address = std::string(text.substr(space + 1));
  if (redirect.address.empty()) return std::nullopt;
  return redirect;
}

}  // namespace fennick::redisdb
