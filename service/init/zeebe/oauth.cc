#include "service/init/zeebe/oauth.h"

#include <algorithm>
#include <mutex>

#include "service/init/zeebe/token_cache.h"
#include "service/util/http/client.h"
#include "service/util/http/url.h"
#include "service/util/json/json.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/text/text.h"

namespace fennick::zeebe {
namespace {

using Clock = std::chrono::system_clock;

// A token is renewed this long before it expires, so that it does not run out
// while a call is on its way.
constexpr auto kExpiryMargin = std::chrono::seconds(10);

errors::Error tokenError(const std::string& reason) {
  return errors::Errorf("failed to fetch OAuth token: %s", reason);
}

// The token type as the authorization header spells it: "Bearer" in any case
// and when missing, any other type unchanged.
std::string normaliseType(std::string type) {
  if (type.empty()) return "Bearer";
  return text::EqualFold(type, "bearer") ? "Bearer" : type;
}

errors::Result<Token> parseTokenResponse(const std::string& body) {
  auto parsed = json::Unmarshal(body);
  if (!parsed || !parsed->is_object())
    return errors::Fail(tokenError("response is not a JSON object"));
  const json::Value& value = *parsed;
  auto access = value.find("access_token");
  if (access == value.end() || !access->is_string() || access->get<std::string>().empty()) {
    return errors::Fail(tokenError("response holds no access_token"));
  }
  Token token;
  token.access_token = access->get<std::string>();
  auto type = value.find("token_type");
  token.token_type =
      normaliseType(type != value.end() && type->is_string() ? type->get<std::string>() : "");
  auto expires_in = value.find("expires_in");
  if (expires_in != value.end() && expires_in->is_number()) {
    const double seconds = expires_in->get<double>();
    if (seconds > 0) {
      const double capped = std::min(seconds, static_cast<double>(kMaxTokenLifetime.count()));
      token.expiry = Clock::now() + std::chrono::seconds(static_cast<std::int64_t>(capped));
    }
  }
  return token;
}

class OAuthCredentials final : public CallCredentials {
 public:
  explicit OAuthCredentials(OAuthSettings settings) : settings_(std::move(settings)) {}

  errors::Result<std::string> Authorization() override {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (token_ && token_->Valid(now)) return token_->Authorization();
    if (auto cached =
            ReadCachedToken(settings_.cache_path, settings_.audience, settings_.client_id);
        cached && cached->Valid(now)) {
      token_ = std::move(cached);
      return token_->Authorization();
    }
    auto fetched = fetchAndStore();
    if (!fetched) return errors::Fail(fetched.error());
    return *fetched;
  }

  bool Refresh(const std::string& used) override {
    std::lock_guard lock(mu_);
    // Another call may already have replaced the refused token.
    if (token_ && token_->Valid(Clock::now()) && token_->Authorization() != used) return true;
    // A gateway that refuses every token would otherwise have one fetched (and
    // the cache file rewritten) for each of its refusals, ten times a second.
    const auto now = std::chrono::steady_clock::now();
    if (last_refresh_ && now - *last_refresh_ < kMinRefreshInterval) return false;
    last_refresh_ = now;
    auto fetched = fetchAndStore();
    return fetched && *fetched != used;
  }

 private:
  // Fetches a token, keeps it in memory and in the cache file (best effort: a
  // cache that cannot be written only costs a fetch on the next start).
  errors::Result<std::string> fetchAndStore() {
    auto fetched = FetchToken(settings_);
    if (!fetched) return errors::Fail(fetched.error());
    token_ = std::move(*fetched);
    (void)WriteCachedToken(settings_.cache_path, settings_.audience, settings_.client_id, *token_);
    return token_->Authorization();
  }

  const OAuthSettings settings_;
  std::mutex mu_;
  std::optional<Token> token_;
  // When Refresh last fetched a token.
  std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

}  // namespace

bool Token::Valid(Clock::time_point now) const {
  if (access_token.empty()) return false;
  return !expiry || now + kExpiryMargin < *expiry;
}

errors::Result<Token> FetchToken(const OAuthSettings& settings) {
  // Tokens are fetched seldom: a connection of its own for each.
  http::Client client({
      .reuse_connections = false,
      .max_reply_body = static_cast<std::int64_t>(kMaxTokenReplyBytes),
      .connect_time_limit = kTokenConnectTimeLimit,
  });
  const std::string body =
      "grant_type=client_credentials&client_id=" + http::PercentEncode(settings.client_id) +
      "&client_secret=" + http::PercentEncode(settings.client_secret) +
      "&audience=" + http::PercentEncode(settings.audience);
  static const std::vector<std::string> kHeaderLines = {
      "Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  const auto start = std::chrono::steady_clock::now();
  auto end = std::chrono::steady_clock::time_point::max();
  if (settings.request_timeout.count() > 0) end = start + settings.request_timeout;

  auto reply = client.Exchange({.method = "POST",
                                .url = settings.authorization_server_url,
                                .header_lines = &kHeaderLines,
                                .body = body,
                                .has_body = true,
                                .end = end});
  if (!reply) {
    switch (reply.error().kind) {
      case http::Failure::kTooLarge:
        return errors::Fail(tokenError(
            strfmt::Format("token endpoint reply exceeds %d bytes", kMaxTokenReplyBytes)));
      case http::Failure::kTimeout:
        return errors::Fail(tokenError(strfmt::Format(
            "timed out after %d ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - start)
                                         .count())));
      default:
        return errors::Fail(tokenError(reply.error().reason));
    }
  }
  if (reply->status < 200 || reply->status > 299) {
    return errors::Fail(
        tokenError(strfmt::Format("token endpoint answered status %d", reply->status)));
  }
  return parseTokenResponse(reply->body);
}

std::shared_ptr<CallCredentials> NewOAuthCredentials(OAuthSettings settings) {
  return std::make_shared<OAuthCredentials>(std::move(settings));
}

}  // namespace fennick::zeebe
