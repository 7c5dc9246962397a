#include "service/api/reply.h"

#include <cmath>
#include <string>

#include "service/util/json/json.h"
#include "service/util/utf8/utf8.h"

namespace fennick::api {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

errors::Status ReadText(const json::Value& value, std::string_view member, std::string& out) {
  if (value.is_null()) return errors::Ok();
  if (!value.is_string()) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal %s into AuthToken.%s of type string",
                                       value.type_name(), member));
  }
  out = value.get<std::string>();
  return errors::Ok();
}

errors::Status ReadSeconds(const json::Value& value, std::int64_t& out) {
  if (value.is_null()) return errors::Ok();
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return errors::Ok();
  }
  // Decoded numbers are doubles: accept those that hold a whole int64.
  if (value.is_number_float()) {
    const double seconds = value.get<double>();
    if (std::trunc(seconds) == seconds && seconds >= -9223372036854775808.0 &&
        seconds < 9223372036854775808.0) {
      out = static_cast<std::int64_t>(seconds);
      return errors::Ok();
    }
  }
  auto shown = json::Marshal(value);
  return errors::Fail(
      errors::Errorf("json: cannot unmarshal %s into AuthToken.expiresAt of type int64",
                     shown ? *shown : std::string(value.type_name())));
}

}  // namespace

bool IsJsonContentType(std::string_view content_type) {
  std::string media = ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
  const auto slash = media.find('/');
  if (slash == std::string::npos) return false;
  std::string_view type = std::string_view(media).substr(0, slash);
  std::string_view subtype = std::string_view(media).substr(slash + 1);
  if (subtype == "json") return type == "application" || type == "text";
  if (type != "application") return false;
  return (subtype.size() > 5 && subtype.ends_with("+json")) || subtype.starts_with("json-");
}

std::string_view HeaderValue(const std::multimap<std::string, std::string>& headers,
                             std::string_view name) {
  auto exact = headers.find(std::string(name));
  if (exact != headers.end()) return exact->second;
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return {};
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

errors::Status DecodeReply(const Response& response, json::Value* result) {
  if (result == nullptr) return errors::Ok();
  if (response.status_code < 200 || response.status_code > 299 || response.status_code == 204) {
    return errors::Ok();
  }
  if (!IsJsonContentType(HeaderValue(response.headers, "Content-Type"))) return errors::Ok();
  if (result->is_discarded()) return json::Validate(response.body);
  auto decoded = json::Unmarshal(response.body);
  if (!decoded) return errors::Fail(decoded.error());
  *result = std::move(*decoded);
  return errors::Ok();
}

errors::Error ReplyError(const Response& response) {
  const std::string_view body = TrimSpace(response.body);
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
    return errors::Fail(
        errors::Errorf("json: cannot unmarshal %s into AuthToken", value->type_name()));
  }
  for (const auto& [name, member] : value->items()) {
    errors::Status read;
    if (EqualFold(name, "tokenType")) {
      read = ReadText(member, "tokenType", token.TokenType);
    } else if (EqualFold(name, "accessToken")) {
      read = ReadText(member, "accessToken", token.AccessToken);
    } else if (EqualFold(name, "expiresAt")) {
      read = ReadSeconds(member, token.ExpiresAt);
    }
    if (!read) return errors::Fail(read.error());
  }
  return token;
}

}  // namespace fennick::api
