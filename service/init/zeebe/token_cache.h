// The token cache file: one JSON object keyed by audience, each entry holding
// the client id the token was issued to, its type, the access token and its
// expiry (seconds since the epoch, 0 when unknown).
//
// The file holds secrets, so it is written with mode 0600 (owner read/write
// only) inside a directory created with mode 0700, replacing any earlier file
// atomically; a cache file that others could read is never left behind.
#pragma once

#include <optional>
#include <string>

#include "service/errors/errors.h"
#include "service/init/zeebe/oauth.h"

namespace fennick::zeebe {

// The cached token for `audience` issued to `client_id`; nullopt when the file
// is missing, unreadable, malformed or holds no such entry. Expiry is not checked.
std::optional<Token> ReadCachedToken(const std::string& path, const std::string& audience,
                                     const std::string& client_id);

// Stores `token` for `audience`, keeping the other audiences' entries.
errors::Status WriteCachedToken(const std::string& path, const std::string& audience,
                                const std::string& client_id, const Token& token);

}  // namespace fennick::zeebe
