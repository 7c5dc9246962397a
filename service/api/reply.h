// Judging and decoding the platform's replies, and reading stored tokens.
#pragma once

#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/errors/errors.h"

namespace fennick::api {

// application/json, text/json, application/...+json and application/json-...,
// without regard to case, alone or followed by ";" and parameters.
bool IsJsonContentType(std::string_view content_type);

// The first value of a header, found without regard to the case of its name;
// empty when there is none.
std::string_view HeaderValue(const std::multimap<std::string, std::string>& headers,
                             std::string_view name);

// 200 to 204: the statuses the platform answers a successful request with.
inline bool IsSuccessStatus(long status) { return status >= 200 && status <= 204; }

// Decodes a 2xx reply other than 204 with a JSON content type into *result
// (replacing its value); any other reply leaves it unchanged. Fails only when a
// JSON body does not decode. A discarded *result only has the body checked;
// `written` is the request's body when this service's JSON writer wrote it, and
// a body identical to it needs no check (the platform answers a save with the
// record it was sent).
errors::Status DecodeReply(const Response& response, json::Value* result,
                           std::string_view written = {});

// The longest reply body an error text keeps; a longer one is cut on a UTF-8
// boundary (its malformed bytes replaced) and ends with "...".
inline constexpr std::size_t kMaxReplyErrorBytes = 64 * 1024;

// The error of a refused request: the reply body, trimmed (and cut past
// kMaxReplyErrorBytes); of kind kUnavailable for a 5xx status.
errors::Error ReplyError(const Response& response);

// Reads a stored token: a JSON object with "tokenType", "expiresAt" and
// "accessToken" (names matched without regard to case; other members ignored,
// missing ones left empty; null is an empty token). A member of the wrong type,
// or an expiry that is not a whole number, is an error.
errors::Result<AuthToken> ParseAuthToken(std::string_view text);

}  // namespace fennick::api
