#include "service/init/zeebe/oauth.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "service/init/zeebe/token_cache.h"
#include "service/util/json/json.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/text/text.h"

namespace fennick::zeebe {
namespace {

using Clock = std::chrono::system_clock;

// A token is renewed this long before it expires, so that it does not run out
// while a call is on its way.
constexpr auto kExpiryMargin = std::chrono::seconds(10);

void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body, read up to kMaxTokenReplyBytes.
struct Reply {
  std::string body;
  bool too_large = false;
};

std::size_t appendBody(char* data, std::size_t size, std::size_t count, void* out) {
  auto* reply = static_cast<Reply*>(out);
  const std::size_t n = size * count;
  if (reply->body.size() + n > kMaxTokenReplyBytes) {
    reply->too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  reply->body.append(data, n);
  return n;
}

std::string formEscape(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  if (escaped == nullptr) return "";
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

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
  initCurl();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return errors::Fail(tokenError("cannot create an HTTP handle"));
  CURL* h = curl.get();

  const std::string body =
      "grant_type=client_credentials&client_id=" + formEscape(h, settings.client_id) +
      "&client_secret=" + formEscape(h, settings.client_secret) +
      "&audience=" + formEscape(h, settings.audience);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  list = curl_slist_append(list, "Accept: application/json");
  headers.reset(list);

  Reply response;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, settings.authorization_server_url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.request_timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::min<std::chrono::milliseconds>(settings.request_timeout,
                                                                         kTokenConnectTimeLimit)
                                         .count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);

  const CURLcode rc = curl_easy_perform(h);
  if (response.too_large) {
    return errors::Fail(
        tokenError(strfmt::Format("token endpoint reply exceeds %d bytes", kMaxTokenReplyBytes)));
  }
  if (rc != CURLE_OK) {
    return errors::Fail(
        tokenError(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return errors::Fail(tokenError(strfmt::Format("token endpoint answered status %d", status)));
  }
  return parseTokenResponse(response.body);
}

std::shared_ptr<CallCredentials> NewOAuthCredentials(OAuthSettings settings) {
  return std::make_shared<OAuthCredentials>(std::move(settings));
}

}  // namespace fennick::zeebe
