// The HTTP reply reader on arbitrary bytes: it never crashes, never holds a body
// longer than its limit, and reads the same reply (outcome, status, fields,
// body, whether the connection may be kept, how many bytes a complete reply
// used) whether the bytes come at once or in pieces. A complete reply whose head
// carries both Content-Length and Transfer-Encoding, or a Transfer-Encoding that
// does not end in chunked on a reply with a body, never keeps the connection;
// those fields are found again here by a plain scan of the final head, apart
// from the reader. The first two bytes choose the body limit, whether the reply
// answers a HEAD request and the piece size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/input.h"
#include "service/util/http/reply_parser.h"
#include "service/util/text/text.h"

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

// The framing fields of the final (not 1xx) head in `bytes`, read line by line
// without the reader. Folded continuation lines name no field.
struct Framing {
  bool content_length = false;
  bool transfer_encoding = false;
  std::string last_coding;  // the last coding any Transfer-Encoding field names
  long status = 0;
};

Framing FinalHeadFraming(std::string_view bytes) {
  Framing framing;
  bool in_head = false;
  while (!bytes.empty()) {
    const auto end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!in_head) {
      framing = Framing();
      // Only a well-formed status line gets this far in a complete reply.
      for (std::size_t i = 9; i < 12 && i < line.size(); ++i) {
        framing.status = framing.status * 10 + (line[i] - '0');
      }
      in_head = true;
      continue;
    }
    if (line.empty()) {
      // An interim reply: the next head follows; otherwise this is the one.
      if (framing.status >= 100 && framing.status < 200) {
        in_head = false;
        continue;
      }
      break;
    }
    const auto colon = line.find(':');
    if (line.front() == ' ' || line.front() == '\t' || colon == std::string_view::npos) continue;
    const std::string_view name = fennick::text::Trim(line.substr(0, colon), " \t");
    std::string_view value = line.substr(colon + 1);
    if (fennick::text::EqualFold(name, "content-length")) framing.content_length = true;
    if (!fennick::text::EqualFold(name, "transfer-encoding")) continue;
    framing.transfer_encoding = true;
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view coding = fennick::text::Trim(value.substr(0, comma), " \t");
      if (!coding.empty()) framing.last_coding = std::string(coding);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return framing;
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
  if (whole.keep_alive) {
    const Framing framing = FinalHeadFraming(bytes);
    Check(!(framing.content_length && framing.transfer_encoding),
          "a reply with both Content-Length and Transfer-Encoding keeps the connection");
    const bool has_body = !head && framing.status != 204 && framing.status != 304;
    if (framing.transfer_encoding && has_body) {
      Check(fennick::text::EqualFold(framing.last_coding, "chunked"),
            "a reply whose last coding is not chunked keeps the connection");
    }
  }
  return 0;
}
