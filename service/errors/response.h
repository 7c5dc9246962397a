// Response errors: errors that carry an application code and an HTTP status beside
// their message, and the predefined ones that the platform's services share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::errors {

struct ResponseError {
  std::int64_t Code = 0;        // application error code
  std::string Message;          // message text, already formatted
  std::int64_t StatusCode = 0;  // HTTP status that belongs to the error
  std::optional<Error> ERR;     // underlying error; when set, its text is the error's text
  std::string Key;              // a text key

  // The error's text: ERR's text when ERR is set, else Message.
  const std::string& Text() const { return ERR ? ERR->Message() : Message; }
};

// Turns a record into an error value; the record is shared, never copied again.
Error MakeResponseError(ResponseError record);

// A new response error with `msg` formatted printf-style with `args` (always run
// through the formatter, so a literal percent sign is written "%%").
template <typename... A>
Error NewResponse(std::int64_t code, std::int64_t status_code, std::string_view msg,
                  const A&... args) {
  ResponseError record;
  record.Code = code;
  record.Message = strfmt::Format(msg, args...);
  record.StatusCode = status_code;
  return MakeResponseError(std::move(record));
}

// NewResponse with code and status 400.
template <typename... A>
Error New400Response(std::string_view msg, const A&... args) {
  return NewResponse(400, 400, msg, args...);
}

// The predefined response errors. They are made during static initialisation, so
// other static initialisers must not read them.
extern const Error ErrBadRequest;
extern const Error ErrInvalidParent;
extern const Error ErrNotAllowDeleteWithChild;
extern const Error ErrNotAllowDelete;
extern const Error ErrInvalidUserName;
extern const Error ErrInvalidPassword;
extern const Error ErrInvalidUser;
extern const Error ErrUserDisable;
extern const Error ErrNoPerm;
extern const Error ErrInvalidToken;
extern const Error ErrNotToken;
extern const Error ErrNotFound;
extern const Error ErrMethodNotAllow;
extern const Error ErrTooManyRequests;
extern const Error ErrInternalServer;

}  // namespace fennick::errors
