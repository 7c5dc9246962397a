/*
 * Merges the service configuration with environment variables into one ClientSettings value, or
 * returns the first error found. ResolveSettings starts from the configuration, lets the
 * environment override it, and checks the results along the way. The gateway address has to be
 * final before the OAuth part runs, because the default token audience is cut from it. Variables
 * are read through an Environment function passed in by the caller; ProcessEnvironment supplies
 * the one that reads the real process environment.
 */
#include "service/init/zeebe/settings.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <system_error>

#include "service/util/strfmt/errorf.h"

namespace fennick::zeebe {
namespace {

// These fill in the missing half of the address when just one of ZEEBE_HOST and ZEEBE_PORT is set.
constexpr const char* kDefaultPort = "26500";
constexpr const char* kDefaultHost = "127.0.0.1";

// The variable's value when it is set and not empty.
std::optional<std::string> lookup(const Environment& env, const std::string& name) {
  auto value = env(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// Parses a non-negative decimal number of milliseconds (digits only).
errors::Result<std::chrono::milliseconds> parseMilliseconds(const std::string& text) {
  if (text.empty()) return errors::Fail(errors::Errorf("parsing %q: invalid syntax", text));
  std::uint64_t value = 0;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    // The cast is needed because isdigit is undefined for negative char values. Signs, blanks and
    // units fail here too, so "-5" and "10s" are syntax errors.
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      return errors::Fail(errors::Errorf("parsing %q: invalid syntax", text));
    }
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests value * 10 + digit <= kMax without computing it, so nothing can wrap. At value
    // 922337203685477580 a further 7 gives exactly kMax and passes; for an 8 the bound drops to
    // 922337203685477579 and the number is refused.
    if (value > (kMax - digit) / 10) {
      return errors::Fail(errors::Errorf("parsing %q: value out of range", text));
    }
    value = value * 10 + digit;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(value));
}

// Checks that `url` is an absolute http(s) URL; the error says what is wrong.
errors::Status checkServerUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return errors::Fail(errors::New("out of memory"));
  // With flags 0 libcurl does not guess a missing scheme, so a bare host name is refused here.
  CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return errors::Fail(errors::New(curl_url_strerror(rc)));
  char* scheme = nullptr;
  rc = curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0);
  if (rc != CURLUE_OK) return errors::Fail(errors::New(curl_url_strerror(rc)));
  // libcurl allocated this text and the caller must free it, so it is copied first and freed
  // before any return below.
  std::string scheme_text(scheme);
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    return errors::Fail(errors::Errorf("unsupported scheme %q", scheme_text));
  }
  return errors::Ok();
}

std::string defaultCachePath(const Environment& env) {
  auto home = lookup(env, "HOME");
  if (!home) return "";
  return *home + "/.fennick/zeebe-credentials.json";
}

// Has three outcomes: an empty optional when OAuth is not configured, filled settings, or an
// error.
errors::Result<std::optional<OAuthSettings>> resolveOAuth(const std::string& address,
                                                          const Environment& env) {
  auto client_id = lookup(env, "ZEEBE_CLIENT_ID");
  auto client_secret = lookup(env, "ZEEBE_CLIENT_SECRET");
  // One of the two alone counts as an attempt to use OAuth: it goes on, and the checks below name
  // the missing one.
  if (!client_id && !client_secret) return std::optional<OAuthSettings>();

  OAuthSettings oauth;
  oauth.client_id = client_id.value_or("");
  oauth.client_secret = client_secret.value_or("");
  // An address without a port yields an empty default audience, which is refused below unless
  // ZEEBE_TOKEN_AUDIENCE is set.
  oauth.audience = lookup(env, "ZEEBE_TOKEN_AUDIENCE").value_or(AudienceOfAddress(address));
  oauth.authorization_server_url =
      lookup(env, "ZEEBE_AUTHORIZATION_SERVER_URL").value_or(kDefaultAuthorizationServerUrl);
  oauth.cache_path = lookup(env, "ZEEBE_CLIENT_CONFIG_PATH").value_or(defaultCachePath(env));
  if (auto timeout = lookup(env, "ZEEBE_AUTH_REQUEST_TIMEOUT")) {
    auto parsed = parseMilliseconds(*timeout);
    if (!parsed) {
      return errors::Fail(parsed.error().Wrap(
          "auth request timeout must be expressed as positive number of milliseconds: %s"));
    }
    // Zero would mean no time limit at all to the HTTP client: a token
    // endpoint that never answers would hold every call.
    if (parsed->count() == 0) {
      return errors::Fail(
          errors::New("auth request timeout must be expressed as positive number of milliseconds: "
                      "ZEEBE_AUTH_REQUEST_TIMEOUT is 0"));
    }
    oauth.request_timeout = *parsed;
  }

  if (oauth.client_id.empty()) {
    return errors::Fail(errors::New("expected to find non-empty client id"));
  }
  if (oauth.client_secret.empty()) {
    return errors::Fail(errors::New("expected to find non-empty client secret"));
  }
  if (oauth.audience.empty()) {
    return errors::Fail(errors::New("expected to find non-empty audience"));
  }
  if (auto valid = checkServerUrl(oauth.authorization_server_url); !valid) {
    return errors::Fail(errors::Errorf("expected to find valid authz server URL '%s': %s",
                                       oauth.authorization_server_url, valid.error().Message()));
  }
  return std::optional<OAuthSettings>(std::move(oauth));
}

}  // namespace

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    // The value is copied at once, since a later change to the environment may invalidate the
    // pointer getenv returns.
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

// Cuts at the last colon: "zeebe:26500" gives "zeebe", and text without a colon gives an empty
// string.
std::string AudienceOfAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return "";
  return address.substr(0, colon);
}

errors::Result<ClientSettings> ResolveSettings(const config::Zeebe& cfg, const Environment& env) {
  ClientSettings settings;
  settings.gateway_address = cfg.GatewayAddress;
  settings.plaintext = cfg.UsePlaintextConnection;
  // The range is checked before the cast to int below, so 2147483648 is an error instead of a
  // changed number. Zero leaves the default in place.
  if (cfg.MaxMessageSize < 0 || cfg.MaxMessageSize > std::numeric_limits<int>::max()) {
    return errors::Fail(errors::Errorf(
        "zeebe.maxMessageSize must be 0 (default %d) or a number of bytes up to %d, "
        "not %d",
        kDefaultMaxMessageSize, std::numeric_limits<int>::max(), cfg.MaxMessageSize));
  }
  if (cfg.MaxMessageSize > 0) settings.max_message_size = static_cast<int>(cfg.MaxMessageSize);

  if (auto insecure = lookup(env, "ZEEBE_INSECURE_CONNECTION")) {
    // Only the exact text "true" selects plaintext; any other non-empty value, such as "TRUE" or
    // "1", turns it off even if the configuration asked for it.
    settings.plaintext = *insecure == "true";
  }
  if (auto ca = lookup(env, "ZEEBE_CA_CERTIFICATE_PATH")) {
    settings.ca_certificate_path = *ca;
  }
  auto host = lookup(env, "ZEEBE_HOST");
  auto port = lookup(env, "ZEEBE_PORT");
  if (host || port) {
    // Either variable replaces the whole configured address, not just its half: ZEEBE_PORT alone
    // combines with the default host. ZEEBE_ADDRESS is then not consulted.
    settings.gateway_address = host.value_or(kDefaultHost) + ":" + port.value_or(kDefaultPort);
  } else if (auto address = lookup(env, "ZEEBE_ADDRESS")) {
    settings.gateway_address = *address;
  }
  // Without an address the channel would only fail on every call, forever.
  if (settings.gateway_address.empty()) {
    return errors::Fail(errors::New(
        "zeebe.gatewayAddress is empty: set it, or ZEEBE_ADDRESS or ZEEBE_HOST/ZEEBE_PORT"));
  }
  if (auto keep_alive = lookup(env, "ZEEBE_KEEP_ALIVE")) {
    auto parsed = parseMilliseconds(*keep_alive);
    if (!parsed) {
      return errors::Fail(parsed.error().Wrap(
          "keep alive must be expressed as positive number of milliseconds: %s"));
    }
    settings.keep_alive = *parsed;
  }
  if (settings.keep_alive < std::chrono::milliseconds::zero()) {
    return errors::Fail(errors::New("keep alive must be a positive duration"));
  }

  if (!settings.plaintext && !settings.ca_certificate_path.empty()) {
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined gives false and is
    // reported as not found.
    if (!std::filesystem::exists(settings.ca_certificate_path, ec)) {
      return errors::Fail(
          errors::Errorf("expected to find CA certificate but no such file at '%s': %s",
                         settings.ca_certificate_path, "file not found"));
    }
  }

  auto oauth = resolveOAuth(settings.gateway_address, env);
  if (!oauth) return errors::Fail(oauth.error());
  settings.oauth = std::move(*oauth);
  return settings;
}

}  // namespace fennick::zeebe
