/*
 * Turns HTTP replies and stored token text into values or errors. DecodeReply finds the content
 * type with HeaderValue, has IsJsonContentType judge it and only then parses the body, while
 * ReplyError builds an error from the body of a refused request. ParseAuthToken stands apart: it
 * walks a JSON object and passes the members it knows to readText or readSeconds.
 */
#include "service/api/reply.h"

#include <cmath>
#include <string>

#include "service/util/json/json.h"
#include "service/util/json/type_name.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/text/text.h"
#include "service/util/utf8/utf8.h"

namespace fennick::api {
namespace {

// A null leaves `out` as it was, so a null member ends up like a missing one. The error names the
// type found, not the value, which may be the access token itself.
errors::Status readText(const json::Value& value, std::string_view member, std::string& out) {
  if (value.is_null()) return errors::Ok();
  if (!value.is_string()) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal %s into AuthToken.%s of type string",
                                       json::TypeName(value, json::TypeWords::kJson), member));
  }
  out = value.get<std::string>();
  return errors::Ok();
}

errors::Status readSeconds(const json::Value& value, std::int64_t& out) {
  if (value.is_null()) return errors::Ok();
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return errors::Ok();
  }
  // Decoded numbers are doubles: accept those that hold a whole int64.
  if (value.is_number_float()) {
    const double seconds = value.get<double>();
    // The trunc test rejects fractions and NaN, the range test infinities, before a cast that is
    // undefined out of range. The upper bound is strict because 2^63 is a valid double but one
    // past the largest int64, while -2^63 fits. So 1700000000.0 passes and 1.5 falls through to
    // the error.
    if (std::trunc(seconds) == seconds && seconds >= -9223372036854775808.0 &&
        seconds < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(seconds);
      return errors::Ok();
    }
  }
  auto shown = json::Marshal(value);
  return errors::Fail(
      errors::Errorf("json: cannot unmarshal %s into AuthToken.expiresAt of type int64",
                     shown ? *shown : std::string(json::TypeName(value, json::TypeWords::kJson))));
}

}  // namespace

bool IsJsonContentType(std::string_view content_type) {
  // Without a ";" find returns npos and substr keeps the whole text. "Application/JSON ;
  // charset=utf-8" becomes "application/json".
  std::string media = text::ToLower(text::Trim(content_type.substr(0, content_type.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (subtype == "json") return type == "application" || type == "text";
  if (type != "application") return false;
  // The size test demands something before the suffix: "application/problem+json" passes,
  // "application/+json" does not.
  return (subtype.size() > 5 && subtype.ends_with("+json")) || subtype.starts_with("json-");
}

// The scan runs only when the exact spelling is absent. The returned view points into `headers`,
// so it must not outlive that entry.
std::string_view HeaderValue(const std::multimap<std::string, std::string>& headers,
                             std::string_view name) {
  auto exact = headers.find(std::string(name));
  if (exact != headers.end()) return exact->second;
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return value;
  }
  return {};
}

errors::Status DecodeReply(const Response& response, json::Value* result,
                           std::string_view written) {
  if (result == nullptr) return errors::Ok();
  if (response.status_code < 200 || response.status_code > 299 || response.status_code == 204) {
    return errors::Ok();
  }
  if (!IsJsonContentType(HeaderValue(response.headers, "Content-Type"))) return errors::Ok();
  if (result->is_discarded()) {
    if (!written.empty() && response.body == written) return errors::Ok();
    return json::Validate(response.body);
  }
  // Parsed into a local first, so a body that does not decode leaves *result untouched.
  auto decoded = json::Unmarshal(response.body);
  if (!decoded) return errors::Fail(decoded.error());
  *result = std::move(*decoded);
  return errors::Ok();
}

// The limit counts the trimmed body: 65536 bytes are kept as they are, 65537 go through Sanitize.
errors::Error ReplyError(const Response& response) {
  const std::string_view body = text::Trim(response.body);
  // Error texts are wrapped, logged and sent on by every layer above; a body of
  // megabytes would be copied at each of them although no more than a few KiB of
  // it reach the log and the engine.
  errors::Error error =
      errors::New(body.size() <= kMaxReplyErrorBytes ? std::string(body)
                                                     : utf8::Sanitize(body, kMaxReplyErrorBytes));
  // A 5xx status is the platform's own failure; the same request may succeed later.
  if (response.status_code >= 500 && response.status_code <= 599) return error.AsUnavailable();
  return error;
}

errors::Result<AuthToken> ParseAuthToken(std::string_view text) {
  auto value = json::Unmarshal(text);
  // The reader's errors name an offset, never the text, so no part of the
  // token reaches the error.
  if (!value) return errors::Fail(value.error());
  AuthToken token;
  if (value->is_null()) return token;
  if (!value->is_object()) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal %s into AuthToken",
                                       json::TypeName(*value, json::TypeWords::kJson)));
  }
  // Names that differ only in case, such as "expiresAt" and "EXPIRESAT", fill the same field, and
  // the last non-null one visited wins. The first bad member discards the whole token.
  for (const auto& [name, member] : value->items()) {
    errors::Status read;
    if (text::EqualFold(name, "tokenType")) {
      read = readText(member, "tokenType", token.TokenType);
    } else if (text::EqualFold(name, "accessToken")) {
      read = readText(member, "accessToken", token.AccessToken);
    } else if (text::EqualFold(name, "expiresAt")) {
      read = readSeconds(member, token.ExpiresAt);
    }
    if (!read) return errors::Fail(read.error());
  }
  return token;
}

}  // namespace fennick::api
