// Error values whose text is made with the formatter. They extend the errors
// package from here, one layer above it, so that the errors package itself
// depends on nothing else of the service; callers still write errors::Errorf.
// Their formats are checked when compiling, as strfmt::Format's are.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "service/errors/errors.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::errors {

// A plain error whose text is `format` formatted printf-style with `args`.
template <typename... A>
Error Errorf(strfmt::FormatString<A...> format, const A&... args) {
  return Error(strfmt::Format(format, args...));
}

// A new response error with `msg` formatted printf-style with `args` (always run
// through the formatter, so a literal percent sign is written "%%").
template <typename... A>
Error NewResponse(std::int64_t code, std::int64_t status_code, strfmt::FormatString<A...> msg,
                  const A&... args) {
  ResponseError record;
  record.Code = code;
  record.Message = strfmt::Format(msg, args...);
  record.StatusCode = status_code;
  return MakeResponseError(std::move(record));
}

// NewResponse with code and status 400.
template <typename... A>
Error New400Response(strfmt::FormatString<A...> msg, const A&... args) {
  return NewResponse(400, 400, msg, args...);
}

}  // namespace fennick::errors
