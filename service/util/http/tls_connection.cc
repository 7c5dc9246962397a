// TLS over a plain socket, through OpenSSL, waiting through the loop's epoll
// descriptor.
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "service/util/http/connection_modes.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::http::detail {
namespace {

std::string TlsErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "TLS failure";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

fiber::Interest InterestOf(int want) {
  return want == SSL_ERROR_WANT_WRITE ? fiber::Interest::kWrite : fiber::Interest::kRead;
}

class Tls final : public Connection {
 public:
  Tls(int fd, std::unique_ptr<fiber::Watch> watch)
      : Connection(fd, watch->loop_id()), watch_(std::move(watch)) {}

  ~Tls() override {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // The handshake by `end`; false with *failure set.
  bool Handshake(SSL_CTX* context, const std::string& verify_host, Clock::time_point end,
                 Io* failure) {
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) {
      *failure = {Io::kError, 0, TlsErrorText()};
      return false;
    }
    SSL_set_verify(ssl_, SSL_VERIFY_PEER, nullptr);
    if (IsIpLiteral(verify_host)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), verify_host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, verify_host.c_str());
      SSL_set1_host(ssl_, verify_host.c_str());
    }
    while (true) {
      // The error queue is the thread's, shared by its fibers: a stale entry
      // would make SSL_get_error report a failure for a mere wait.
      ERR_clear_error();
      const int rc = SSL_connect(ssl_);
      if (rc == 1) return true;
      const int error = SSL_get_error(ssl_, rc);
      if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && await(error, end)) {
        continue;
      }
      const long verified = SSL_get_verify_result(ssl_);
      if (verified != X509_V_OK) {
        *failure = {Io::kError, 0,
                    strfmt::Format("TLS certificate of %s refused: %s", verify_host,
                                   X509_verify_cert_error_string(verified))};
      } else if (Clock::now() >= end) {
        *failure = {Io::kTimeout, 0, "TLS handshake timed out"};
      } else {
        *failure = {Io::kError, 0, "TLS handshake failed: " + TlsErrorText()};
      }
      return false;
    }
  }

  Io Send(std::string_view head, std::string_view body, Clock::time_point end) override {
    if (!OnItsLoop()) return {Io::kError, 0, "connection used outside the loop that opened it"};
    cut_short_ = false;
    // One TLS write for the whole request: the body is copied behind the head.
    std::string& whole = head_buffer_;
    if (head.data() != whole.data()) whole.assign(head);
    whole.append(body);
    std::size_t sent = 0;
    while (sent < whole.size()) {
      ERR_clear_error();
      const int n =
          SSL_write(ssl_, whole.data() + sent,
                    static_cast<int>(std::min<std::size_t>(whole.size() - sent, 1 << 30)));
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_WRITE) {
        // The peer is not reading: it may be answering instead.
        const SendWait wait = AwaitRoomOrReply(*watch_, fd_, end);
        if (wait == SendWait::kTimeout) return {Io::kTimeout};
        if (wait == SendWait::kPeerSpoke) {
          cut_short_ = true;
          return {Io::kOk};
        }
        continue;
      }
      if (error == SSL_ERROR_WANT_READ) {
        if (!await(error, end)) return {Io::kTimeout};
        continue;
      }
      if (error == SSL_ERROR_SYSCALL && (errno == EPIPE || errno == ECONNRESET)) {
        // What the peer answered before it went, if anything, is still to be read.
        ERR_clear_error();
        cut_short_ = true;
        return {Io::kOk};
      }
      return {Io::kError, 0, "TLS write failed: " + TlsErrorText()};
    }
    return {Io::kOk, sent};
  }

  Io Receive(Clock::time_point end) override {
    received_ = 0;
    while (true) {
      ERR_clear_error();
      const int n = SSL_read(ssl_, read_buffer_.get(), static_cast<int>(kReadBufferBytes));
      if (n > 0) {
        received_ = static_cast<std::size_t>(n);
        return {Io::kOk, received_};
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_ZERO_RETURN) return {Io::kClosed};
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (!await(error, end)) return {Io::kTimeout};
        continue;
      }
      if (error == SSL_ERROR_SYSCALL) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          if (errno != EINTR && !await(SSL_ERROR_WANT_READ, end)) return {Io::kTimeout};
          continue;
        }
        // An end without close_notify, or a reset: the peer is gone.
        return {Io::kClosed};
      }
      return {Io::kError, 0, "TLS read failed: " + TlsErrorText()};
    }
  }

  bool Reusable() override {
    if (SSL_pending(ssl_) > 0) return false;
    const int peeked = Peek();
    if (peeked <= 0) return peeked == 0;
    // Bytes on the socket may be records with no data for the application (a
    // session ticket sent after the handshake): reading them leaves the
    // connection as good as before. Data is a reply nobody asked for.
    ERR_clear_error();
    char byte;
    const int n = SSL_read(ssl_, &byte, 1);
    if (n > 0) return false;
    const int error = SSL_get_error(ssl_, n);
    ERR_clear_error();
    if (error != SSL_ERROR_WANT_READ) return false;
    watch_->Drained(fiber::Interest::kRead);
    return true;
  }

 private:
  // Waits for the TLS library's want (SSL_ERROR_WANT_READ or _WRITE) by `end`;
  // false when the end came first.
  bool await(int want, Clock::time_point end) {
    const fiber::Interest interest = InterestOf(want);
    watch_->Drained(interest);
    return watch_->Wait(interest, end);
  }

  std::unique_ptr<fiber::Watch> watch_;  // before the socket closes
  SSL* ssl_ = nullptr;
};

}  // namespace

std::unique_ptr<Connection> TlsConnection(int fd, std::unique_ptr<fiber::Watch> watch, SSL_CTX* tls,
                                          const std::string& verify_host, Clock::time_point end,
                                          Io* failure) {
  auto connection = std::make_unique<Tls>(fd, std::move(watch));
  if (!connection->Handshake(tls, verify_host, end, failure)) return nullptr;
  return connection;
}

}  // namespace fennick::http::detail
