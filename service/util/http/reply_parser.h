// An incremental HTTP/1.1 reply reader: bytes go in as they come off the
// connection, in pieces of any size, and a reply comes out once complete. It
// skips interim 1xx replies, reads bodies framed by Content-Length, by chunked
// transfer coding (trailer fields are kept with the headers) or by the end of the
// connection, never reads a body for HEAD, 204 or 304, and never holds a body
// longer than its limit: a declared length past it is refused before any body
// byte, an undeclared one where it passes it.
//
// Transfer-Encoding decides the framing whenever it is present, whatever
// Content-Length says: a reply whose last coding is chunked is read by its
// chunks, any other runs to the end of the connection (a coding we do not
// undo has no end of its own we could find). A reply carrying both fields is
// read by its chunks but the connection is not kept after it: the two fields
// disagree on where the reply ends, and a proxy on the way that believed
// Content-Length would read the rest of the connection differently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace fennick::http {

struct Reply {
  long status = 0;
  std::multimap<std::string, std::string> headers;  // names as sent
  std::string body;
};

class ReplyParser {
 public:
  enum class Outcome {
    kMore,      // needs more bytes
    kDone,      // the reply is complete
    kTooLarge,  // the body would pass the limit
    kInvalid,   // not a well-formed reply
  };

  // The longest reply head (status line, header fields, or trailer) read.
  static constexpr std::size_t kMaxHeadBytes = 256 * 1024;

  // Chunk framing (the size lines and the line end after each chunk's data) is
  // not part of the head: a long reply sent in small chunks carries far more of
  // it than any head, so it has bounds of its own. Each framing line, extensions
  // and line end included, is at most kMaxChunkLineBytes, which keeps the line
  // buffer small against a size line that never ends. Every chunk but the last
  // carries at least one body byte, so the body limit already bounds how many
  // chunks there are; what is left to bound is framing out of all proportion to
  // the data, such as kilobytes of extensions on every one-byte chunk. All the
  // framing of a reply is at most kFramingAllowance plus kFramingPerBodyByte
  // for each body byte read so far: room for a few long size lines at the start,
  // and for the smallest chunks there are (a one-byte chunk has five bytes of
  // framing, "1\r\n" and "\r\n"), so a body of any size within its limit may
  // come in chunks of any size, while the total a peer can make us read stays
  // within a small multiple of the body limit.
  static constexpr std::size_t kMaxChunkLineBytes = 4 * 1024;
  static constexpr std::size_t kFramingAllowance = 64 * 1024;
  static constexpr std::size_t kFramingPerBodyByte = 8;

  // Starts a new reply into `*reply` (cleared), keeping this parser's buffers.
  // A reply to HEAD has no body, whatever its header fields say.
  void Start(Reply* reply, std::int64_t max_body, bool head_request = false);

  // Reads bytes from `data`; sets *used to how many belong to this reply (the
  // rest, if any, came after its end). Returns the outcome so far; once not
  // kMore, further calls change nothing.
  Outcome Feed(std::string_view data, std::size_t* used);
  // The connection ended: completes a body that runs to the end of the
  // connection, and makes any other unfinished reply invalid.
  Outcome Close();

  Outcome outcome() const { return outcome_; }
  // True once any byte of the reply arrived.
  bool started() const { return started_; }
  // True when the connection may carry another exchange after this reply: the
  // reply is done, was framed by its length or by chunks (not both), and neither
  // side asked to close.
  bool keep_alive() const;
  // Why the reply is invalid; empty otherwise.
  const std::string& error() const { return error_; }

 private:
  enum class State {
    kStatusLine,
    kHeaderLine,
    kFixedBody,
    kChunkSize,
    kChunkData,
    kChunkDataEnd,
    kTrailerLine,
    kUntilClose,
    kEnd,
  };

  // Handles one complete line (without its line end).
  void OnLine(std::string_view line);
  void OnStatusLine(std::string_view line);
  void OnHeaderLine(std::string_view line);
  void OnHeadEnd();
  void OnChunkSize(std::string_view line);
  // Counts `size` more bytes of the line being read; false (and the reply
  // failed) when that passes the bound on heads or on chunk framing.
  bool CountLineBytes(std::size_t size);
  void AddField(std::string_view line);
  bool AppendBody(std::string_view data);
  void Fail(Outcome outcome, std::string reason);
  void Finish();

  Reply* reply_ = nullptr;
  std::int64_t max_body_ = 0;
  bool head_request_ = false;
  State state_ = State::kEnd;
  Outcome outcome_ = Outcome::kDone;
  std::string line_;  // a line not yet complete
  std::size_t head_bytes_ = 0;
  std::size_t framing_bytes_ = 0;  // of chunk size lines and chunk ends
  bool started_ = false;
  bool http10_ = false;
  bool close_ = false;              // "Connection: close" (or HTTP/1.0 without keep-alive)
  bool keep_alive_ = false;         // "Connection: keep-alive"
  bool transfer_encoding_ = false;  // a Transfer-Encoding field came
  bool chunked_ = false;            // and its last coding is chunked
  std::int64_t content_length_ = -1;
  std::int64_t left_ = 0;  // of the fixed body or the current chunk
  std::string error_;
  // The field a folded continuation line extends.
  std::multimap<std::string, std::string>::iterator last_field_;
  bool has_last_field_ = false;
};

}  // namespace fennick::http
