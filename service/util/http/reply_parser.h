// An incremental HTTP/1.1 reply reader: bytes go in as they come off the
// connection, in pieces of any size, and a reply comes out once complete. It
// skips interim 1xx replies, reads bodies framed by Content-Length, by chunked
// transfer coding (trailer fields are kept with the headers) or by the end of the
// connection, never reads a body for HEAD, 204 or 304, and never holds a body
// longer than its limit: a declared length past it is refused before any body
// byte, an undeclared one where it passes it.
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
  // reply is done, was framed by its length or by chunks, and neither side asked
  // to close.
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
  bool started_ = false;
  bool http10_ = false;
  bool close_ = false;       // "Connection: close" (or HTTP/1.0 without keep-alive)
  bool keep_alive_ = false;  // "Connection: keep-alive"
  bool chunked_ = false;
  std::int64_t content_length_ = -1;
  std::int64_t left_ = 0;  // of the fixed body or the current chunk
  std::string error_;
  // The field a folded continuation line extends.
  std::multimap<std::string, std::string>::iterator last_field_;
  bool has_last_field_ = false;
};

}  // namespace fennick::http
