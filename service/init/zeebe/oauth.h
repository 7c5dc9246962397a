// OAuth client-credentials tokens for the calls to the gateway: fetched from the
// token endpoint with libcurl, kept in memory and in a cache file, and sent as
// the "authorization" metadata "<token type> <access token>".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service/errors/errors.h"
#include "service/init/zeebe/settings.h"

namespace fennick::zeebe {

struct Token {
  std::string token_type;    // "Bearer" unless the endpoint names another type
  std::string access_token;  // a secret: never logged
  std::optional<std::chrono::system_clock::time_point> expiry;

  // The metadata value: the token type, a blank, the access token.
  std::string Authorization() const { return token_type + " " + access_token; }
  // True while the token has not expired (with a margin for the call's own time).
  bool Valid(std::chrono::system_clock::time_point now) const;
};

// Supplies the "authorization" metadata of every call. Safe for concurrent use.
class CallCredentials {
 public:
  virtual ~CallCredentials() = default;
  // The metadata value for the next call; an error when no token can be had.
  virtual errors::Result<std::string> Authorization() = 0;
  // Called after the gateway answered UNAUTHENTICATED to a call that carried
  // `used`: fetches a fresh token from the endpoint and returns true when it
  // differs from `used`, that is when repeating the call may help.
  virtual bool Refresh(const std::string& used) = 0;
};

// Requests a token from `settings.authorization_server_url` (client-credentials
// grant, form-encoded, within `settings.request_timeout`). The error text never
// holds the client secret.
errors::Result<Token> FetchToken(const OAuthSettings& settings);

// Credentials that use a valid cached token (memory first, then the cache file)
// and fetch a new one otherwise, storing it in both.
std::shared_ptr<CallCredentials> NewOAuthCredentials(OAuthSettings settings);

}  // namespace fennick::zeebe
