#include "service/init/zeebe/channel.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

#include "service/util/strfmt/errorf.h"

namespace fennick::zeebe {
namespace {

// The system's bundle of trusted roots on Debian-like hosts; without it gRPC
// falls back to its own default roots.
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

// The transport refuses keep-alive pings more often than this, and a gateway
// would close the connection for too many pings.
constexpr std::chrono::milliseconds kMinKeepAlive{10000};

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Number of PEM certificates in `pem`.
int countCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  ERR_clear_error();
  BIO_free(bio);
  return count;
}

errors::Result<std::shared_ptr<grpc::ChannelCredentials>> transportCredentials(
    const ClientSettings& settings) {
  if (settings.plaintext) return grpc::InsecureChannelCredentials();
  // gRPC's SSL credentials never negotiate below TLS 1.2.
  grpc::SslCredentialsOptions options;
  if (!settings.ca_certificate_path.empty()) {
    auto pem = readFile(settings.ca_certificate_path);
    if (!pem) {
      return errors::Fail(errors::Errorf("failed to read CA certificate '%s': %s",
                                         settings.ca_certificate_path, std::strerror(errno)));
    }
    if (countCertificates(*pem) == 0) {
      return errors::Fail(errors::New("credentials: failed to append certificates"));
    }
    options.pem_root_certs = std::move(*pem);
  } else if (auto roots = readFile(kSystemRoots); roots && countCertificates(*roots) > 0) {
    options.pem_root_certs = std::move(*roots);
  }
  return grpc::SslCredentials(options);
}

}  // namespace

errors::Result<std::shared_ptr<grpc::Channel>> MakeChannel(const ClientSettings& settings,
                                                           ChannelUse use) {
  auto credentials = transportCredentials(settings);
  if (!credentials) return errors::Fail(credentials.error());

  grpc::ChannelArguments args;
  const auto keep_alive = std::clamp<std::chrono::milliseconds>(settings.keep_alive, kMinKeepAlive,
                                                                std::chrono::milliseconds(INT_MAX));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(keep_alive.count()));
  args.SetUserAgentPrefix(kUserAgent);
  args.SetMaxReceiveMessageSize(settings.max_message_size);
  if (use == ChannelUse::kJobStream) {
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    // Channels with the same arguments may share a connection; this one must not.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  }

  auto channel = grpc::CreateCustomChannel(settings.gateway_address, *credentials, args);
  if (!channel) {
    return errors::Fail(
        errors::Errorf("cannot create a channel to '%s'", settings.gateway_address));
  }
  return channel;
}

}  // namespace fennick::zeebe
