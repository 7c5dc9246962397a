/*
 * Builds a gateway client in stages: both groups of settings are resolved first, then credentials
 * and channels are made, and finally everything is moved into the client. Each fallible stage
 * returns at once with only its error, so a configuration mistake is reported before any channel
 * exists.
 */
#include "service/init/zeebe/zeebe.h"

#include "service/init/zeebe/channel.h"
#include "service/init/zeebe/console.h"
#include "service/init/zeebe/gateway_client.h"
#include "service/init/zeebe/oauth.h"
#include "service/logger/logger.h"

namespace fennick::zeebe {

NewZeebeResult NewZeebe(const config::Zeebe& cfg) { return NewZeebe(cfg, ProcessEnvironment()); }

NewZeebeResult NewZeebe(const config::Zeebe& cfg, const Environment& env) {
  auto settings = ResolveSettings(cfg, env);
  if (!settings) return {nullptr, nullptr, settings.error()};
  auto worker_settings = ResolveWorkerSettings(cfg);
  if (!worker_settings) return {nullptr, nullptr, worker_settings.error()};

  std::shared_ptr<CallCredentials> credentials;
  if (settings->oauth) {
    if (settings->plaintext) {
      PrintLine(
          "Warning: The configured security level does not guarantee that the credentials will "
          "be confidential. If this unintentional, please enable transport security.");
    }
    credentials = NewOAuthCredentials(*settings->oauth);
  }

  auto channel = MakeChannel(*settings);
  if (!channel) return {nullptr, nullptr, channel.error()};

  // Stays null when streaming is off; otherwise the job stream gets a channel of its own from the
  // same connection settings.
  std::shared_ptr<grpc::Channel> stream_channel;
  if (worker_settings->stream_enabled) {
    auto made = MakeChannel(*settings, ChannelUse::kJobStream);
    if (!made) return {nullptr, nullptr, made.error()};
    stream_channel = std::move(*made);
  }

  auto client =
      std::make_shared<GatewayClient>(std::move(*channel), std::move(credentials),
                                      std::move(*worker_settings), std::move(stream_channel));
  // The lambda holds its own reference, so the client stays alive until the clean-up is released,
  // even if the caller drops the client first.
  auto cleanup = [client] {
    if (auto closed = client->Close(); !closed) {
      logger::Errorf("zb close error: %s", closed.error().Message());
    }
  };
  return {client, cleanup, std::nullopt};
}

}  // namespace fennick::zeebe
