// Response errors: errors that carry an application code and an HTTP status beside
// their message, and the predefined ones that the platform's services share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "service/errors/errors.h"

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

// NewResponse and New400Response, which format their message, live beside the
// formatter in service/util/strfmt/errorf.h.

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
