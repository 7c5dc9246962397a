// How the workflow-engine client connects: the gateway address, transport
// security, keep-alive and OAuth credentials, after the ZEEBE_* environment
// variables have been applied over the configuration record.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "service/config/config.h"
#include "service/errors/errors.h"

namespace fennick::zeebe {

// Client-credentials grant settings; present only when ZEEBE_CLIENT_ID or
// ZEEBE_CLIENT_SECRET is set.
struct OAuthSettings {
  std::string client_id;
  std::string client_secret;
  std::string audience;
  std::string authorization_server_url;
  std::chrono::milliseconds request_timeout{10000};
  // File in which fetched tokens are cached; empty: no cache.
  std::string cache_path;
};

// The receive limit used when the configuration sets none: well above gRPC's
// own 4 MiB, so that a job with large variables still arrives.
inline constexpr int kDefaultMaxMessageSize = 32 * 1024 * 1024;

struct ClientSettings {
  std::string gateway_address;
  bool plaintext = false;
  // A CA certificate (PEM) that the TLS channel trusts instead of the system roots.
  std::string ca_certificate_path;
  std::chrono::milliseconds keep_alive{45000};
  // Largest message accepted from the gateway, in bytes.
  int max_message_size = kDefaultMaxMessageSize;
  std::optional<OAuthSettings> oauth;
};

// The token endpoint used when ZEEBE_AUTHORIZATION_SERVER_URL is not set: the
// engine vendor's cloud login service.
inline constexpr const char* kDefaultAuthorizationServerUrl =
    "https://login.cloud.camunda.io/oauth/token";

// Reads one environment variable; nullopt when it is not set. An empty value
// counts as not set wherever settings are resolved.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
Environment ProcessEnvironment();

// The token audience implied by a gateway address: everything before its last
// colon; empty when the address has no colon or starts with one.
std::string AudienceOfAddress(const std::string& address);

// Starts from the record's address and plaintext flag, applies the ZEEBE_*
// overrides read through `env` and checks the result. Fails with the texts the
// operator sees at start-up: no gateway address at all, a bad ZEEBE_KEEP_ALIVE, a missing CA
// certificate file, incomplete OAuth credentials, an invalid token endpoint, a zero
// ZEEBE_AUTH_REQUEST_TIMEOUT or a maximum message size that is negative or
// beyond 2 GiB. Never touches
// the network.
errors::Result<ClientSettings> ResolveSettings(const config::Zeebe& cfg, const Environment& env);

}  // namespace fennick::zeebe
