// OAuth client-credentials tokens for the calls to the gateway: fetched from the
// token endpoint over the service's HTTP client, kept in memory and in a cache file, and sent as
// the "authorization" metadata "<token type> <access token>".
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "service/errors/errors.h"
#include "service/init/zeebe/settings.h"

namespace fennick::zeebe {

// The longest life a token is given, whatever the endpoint or the cache file
// claims: a longer one would overflow the clock's time points.
inline constexpr std::chrono::seconds kMaxTokenLifetime{365LL * 24 * 3600};

// While the gateway keeps refusing tokens, a new one is fetched for a refused
// call at most this often; in between the refused call is not repeated.
inline constexpr std::chrono::seconds kMinRefreshInterval{5};

// The largest token endpoint reply read; a longer one aborts the request.
inline constexpr std::size_t kMaxTokenReplyBytes = 1024 * 1024;

// How long connecting to the token endpoint may take (at most the request's
// own time limit).
inline constexpr std::chrono::seconds kTokenConnectTimeLimit{5};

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
  // differs from `used`, that is when repeating the call may help. Fetches at
  // most once per kMinRefreshInterval; in between it fetches nothing and
  // returns false unless another call already replaced the token.
  virtual bool Refresh(const std::string& used) = 0;
};

// Requests a token from `settings.authorization_server_url` (client-credentials
// grant, form-encoded, within `settings.request_timeout`, connecting within
// kTokenConnectTimeLimit, reading at most kMaxTokenReplyBytes of reply). The
// token's life is cut to kMaxTokenLifetime. The error text never holds the
// client secret.
errors::Result<Token> FetchToken(const OAuthSettings& settings);

// Credentials that use a valid cached token (memory first, then the cache file)
// and fetch a new one otherwise, storing it in both.
std::shared_ptr<CallCredentials> NewOAuthCredentials(OAuthSettings settings);

}  // namespace fennick::zeebe
