// The ways a Connection moves bytes, one class each; Connection::Open picks one.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "service/util/fiber/fiber.h"
#include "service/util/http/connection.h"

namespace fennick::http::detail {

// A connected plain socket whose sends and reads are operations of `loop`'s ring.
std::unique_ptr<Connection> RingConnection(int fd, fiber::Loop* loop);
// A connected plain socket whose waits are reported through `watch`.
std::unique_ptr<Connection> EpollConnection(int fd, std::unique_ptr<fiber::Watch> watch);
// TLS over a connected socket: the handshake by `end`, or null with *failure set
// (the socket is closed then).
std::unique_ptr<Connection> TlsConnection(int fd, std::unique_ptr<fiber::Watch> watch, SSL_CTX* tls,
                                          const std::string& verify_host, Clock::time_point end,
                                          Io* failure);

std::string ErrnoText(int error);
bool IsIpLiteral(const std::string& host);

// recv with MSG_PEEK | MSG_DONTWAIT: 1 when bytes wait, 0 when none, -1 when
// the peer ended or broke the connection.
int PeekSocket(int fd);

// What a send that found no room in the socket's buffer waits for: room again,
// or the peer sending (a reply before it took the whole request) or going.
enum class SendWait { kRoom, kPeerSpoke, kTimeout };
SendWait AwaitRoomOrReply(fiber::Watch& watch, int fd, Clock::time_point end);

// What is left to send of a request's head and body.
struct Outgoing {
  std::string_view head;
  std::string_view body;
  bool empty() const { return head.empty() && body.empty(); }
  // Points `parts` at what is left; returns how many it used.
  std::size_t Fill(iovec (&parts)[2]) const;
  // Drops the first `taken` bytes, which the kernel took.
  void Consume(std::size_t taken);
};

}  // namespace fennick::http::detail
