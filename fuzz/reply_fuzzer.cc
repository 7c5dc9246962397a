// The HTTP reply reader on arbitrary bytes: it never crashes, never holds a body
// longer than its limit, and reads the same reply (outcome, status, fields,
// body, whether the connection may be kept, how many bytes a complete reply
// used) whether the bytes come at once or in pieces. The first two bytes choose
// the body limit, whether the reply answers a HEAD request and the piece size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/input.h"
#include "service/util/http/reply_parser.h"

namespace {

using fennick::fuzz::Check;
using fennick::http::Reply;
using fennick::http::ReplyParser;

struct Result {
  ReplyParser::Outcome outcome;
  Reply reply;
  bool keep_alive;
  bool started;
  std::size_t used;
};

Result Read(std::string_view bytes, std::size_t piece, std::int64_t limit, bool head) {
  Result result{};
  ReplyParser parser;
  parser.Start(&result.reply, limit, head);
  result.outcome = ReplyParser::Outcome::kMore;
  std::size_t at = 0;
  while (at < bytes.size() && result.outcome == ReplyParser::Outcome::kMore) {
    const std::size_t size = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    std::size_t used = 0;
    result.outcome = parser.Feed(bytes.substr(at, size), &used);
    Check(used <= size, "used more bytes than given");
    Check(static_cast<std::int64_t>(result.reply.body.size()) <= limit,
          "body longer than the limit");
    result.used += used;
    if (used < size) {
      Check(result.outcome != ReplyParser::Outcome::kMore, "bytes left while wanting more");
    }
    at += size;
  }
  if (result.outcome == ReplyParser::Outcome::kMore) result.outcome = parser.Close();
  Check(static_cast<std::int64_t>(result.reply.body.size()) <= limit, "body longer than the limit");
  result.keep_alive = parser.keep_alive();
  result.started = parser.started();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr std::int64_t kLimits[] = {0, 1, 16, 1024};
  const std::int64_t limit = kLimits[data[0] & 3];
  const bool head = (data[0] & 4) != 0;
  const std::size_t piece = 1 + data[1] % 17;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Result whole = Read(bytes, 0, limit, head);
  const Result pieces = Read(bytes, piece, limit, head);
  Check(whole.outcome == pieces.outcome, "outcome differs in pieces");
  Check(whole.reply.status == pieces.reply.status, "status differs in pieces");
  Check(whole.reply.headers == pieces.reply.headers, "fields differ in pieces");
  Check(whole.reply.body == pieces.reply.body, "body differs in pieces");
  Check(whole.keep_alive == pieces.keep_alive, "keep-alive differs in pieces");
  // A failed reply ends the connection, so what it used matters only for a
  // complete one: the bytes after it would start the next.
  if (whole.outcome == ReplyParser::Outcome::kDone) {
    Check(whole.used == pieces.used, "used bytes differ in pieces");
  }
  Check(whole.used <= bytes.size(), "used more bytes than there are");
  if (whole.keep_alive) {
    Check(whole.outcome == ReplyParser::Outcome::kDone, "an unfinished reply keeps the connection");
  }
  if (head && whole.outcome == ReplyParser::Outcome::kDone) {
    Check(whole.reply.body.empty(), "a reply to HEAD has a body");
  }
  return 0;
}
