#include "service/errors/errors.h"

#include <string>
#include <utility>

namespace fennick::errors {

// The text is fixed when the error is made (for a response error, from its record),
// so reading it never allocates.
const std::string& Error::Message() const { return message_; }

Error Error::Wrap(WrapFormat format) const {
  std::string text;
  text.reserve(format.prefix().size() + message_.size());
  text.append(format.prefix()).append(message_);
  return Error(std::move(text), kind_ == Kind::kUnavailable ? Kind::kUnavailable : Kind::kPlain);
}

Error Error::AsUnavailable() const {
  Error copy = *this;
  copy.kind_ = Kind::kUnavailable;
  return copy;
}

Error New(std::string message) { return Error(std::move(message)); }

Error RedisNil() { return Error("redis: nil", Kind::kRedisNil); }

}  // namespace fennick::errors
