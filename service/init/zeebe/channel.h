// The gRPC channel to the gateway, made from resolved client settings.
#pragma once

#include <memory>

#include <grpcpp/channel.h>

#include "service/errors/errors.h"
#include "service/init/zeebe/settings.h"

namespace fennick::zeebe {

// The user agent the channel announces: the client's name and version.
inline constexpr const char* kUserAgent = "fennick-zeebe-client/3.0.1";

// What a channel carries.
enum class ChannelUse {
  kCalls,      // activation calls and commands
  kJobStream,  // the job stream alone
};

// Creates the channel without waiting for a connection: plaintext or TLS (the
// CA certificate of the settings, else the system's trusted roots; TLS 1.2 at
// least), keep-alive pings, the user agent and the receive limit. Fails when the CA certificate
// file cannot be read as PEM certificates or the channel cannot be created; an
// unreachable gateway is no failure here.
//
// A kJobStream channel has a connection of its own whose receive window stays
// at gRPC's initial 64 KiB instead of growing with the measured bandwidth: jobs
// the gateway pushes while the worker reads nothing wait in the gateway, not
// (by the megabyte) in this process's transport buffers.
errors::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ClientSettings& settings,
                                                           ChannelUse use = ChannelUse::kCalls);

}  // namespace fennick::zeebe
