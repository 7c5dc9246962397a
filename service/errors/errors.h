// Errors are values. An `Error` carries the message text that the service logs
// and sends to the engine; each layer that passes one on adds its prefix in
// front ("保存任务错误: " + inner text), so texts read outermost first.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "service/errors/format_directive.h"  // IWYU pragma: export

namespace fennick::errors {

struct ResponseError;

// The format of Error::Wrap: a prefix followed by one "%s" or "%v" that stands for
// the wrapped error's text, e.g. "保存任务错误: %s". The prefix may hold no other
// directive, "%%" included. It is checked when the program is compiled (a literal
// of another shape does not compile), so wrapping only joins two texts.
class WrapFormat {
 public:
  consteval WrapFormat(const char* format) {
    const std::string_view text(format);
    std::size_t directives = 0;
    std::size_t start = 0;
    FormatDirective last;
    for (std::size_t at = text.find('%'); at != std::string_view::npos;
         at = text.find('%', last.end)) {
      last = ReadFormatDirective(text, at);
      start = at;
      ++directives;
    }
    if (directives == 0 || last.end != text.size() || !last.plain() ||
        (last.verb != "s" && last.verb != "v")) {
      WrapFormatMustEndInPercentSOrV();
    }
    if (directives > 1) WrapFormatPrefixMustHoldNoPercent();
    prefix_ = text.substr(0, start);
  }
  std::string_view prefix() const { return prefix_; }

 private:
  // Never defined: a call makes the constant evaluation above fail to compile.
  static void WrapFormatMustEndInPercentSOrV();
  static void WrapFormatPrefixMustHoldNoPercent();
  std::string_view prefix_;
};

// What kind of failure an error stands for, where a caller must tell them apart.
enum class Kind {
  kPlain,
  kRedisNil,  // a key or field that does not exist ("redis: nil")
  // A service the request needed could not serve it: Redis unreachable or
  // failing, the platform not answering or answering with a 5xx status. Trying
  // again later may succeed; nothing about the request itself was wrong.
  kUnavailable,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Kind kind = Kind::kPlain)
      : message_(std::move(message)), kind_(kind) {}

  // The error's text. For a response error: the text of ERR when set, else Message.
  const std::string& Message() const;
  Kind kind() const { return kind_; }
  bool IsRedisNil() const { return kind_ == Kind::kRedisNil; }
  bool IsUnavailable() const { return kind_ == Kind::kUnavailable; }
  // The response error this value stands for, or null for a plain error.
  const ResponseError* response() const { return response_.get(); }

  // A new error whose text is this error's text behind the prefix of `format`,
  // e.g. err.Wrap("保存任务错误: %s"). kUnavailable is kept, so that the outermost
  // error still tells a dependency outage from a fault of the job; kRedisNil is
  // not (a wrapped nil is no longer the bare "redis: nil").
  Error Wrap(WrapFormat format) const;
  // The same error (text and response record) as kUnavailable.
  Error AsUnavailable() const;

 private:
  friend Error MakeResponseError(ResponseError record);
  std::string message_;
  Kind kind_ = Kind::kPlain;
  std::shared_ptr<const ResponseError> response_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A plain error whose text is exactly `message` (no formatting).
Error New(std::string message);

// The printf-style constructors (Errorf, NewResponse) live beside the formatter,
// in service/util/strfmt/errorf.h.

// The nil error of the Redis client, text "redis: nil".
Error RedisNil();

}  // namespace fennick::errors

// Response errors (codes, statuses and the predefined values) belong to the same
// package; included here so that one include gives the whole package.
#include "service/errors/response.h"  // IWYU pragma: export
