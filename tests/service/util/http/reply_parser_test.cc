// The reply reader on whole replies and on the same bytes cut into pieces.
#include "service/util/http/reply_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace fennick::http {
namespace {

using Outcome = ReplyParser::Outcome;

// What one run of the reader left behind. The defaults are those of a run that was never fed a
// byte.
struct Parsed {
  Outcome outcome = Outcome::kMore;
  Reply reply;
  bool keep_alive = false;
  std::size_t used = 0;  // bytes of the input that belong to the reply
};

// Feeds `bytes` in pieces of `piece` bytes (0: all at once), then closes the
// connection when `close` is set and the reply still wants more.
Parsed Parse(const std::string& bytes, std::size_t piece, bool close, bool head = false,
             std::int64_t limit = 1000) {
  // The reader is given a pointer to parsed.reply and fills it in place, so only the outcome, the
  // count and the keep-alive answer have to be copied out.
  Parsed parsed;
  ReplyParser parser;
  parser.Start(&parsed.reply, limit, head);
  std::size_t at = 0;
  // Feeding ends at the first outcome other than kMore, so a finished or refused reply never sees
  // another byte. Empty input skips the loop and stays at kMore, which lets a row test a
  // connection that closes before any byte.
  while (at < bytes.size() && parsed.outcome == Outcome::kMore) {
    // The last piece is whatever remains: 20 bytes in pieces of 7 go in as 7, 7 and 6.
    const std::size_t size = piece == 0 ? bytes.size() - at : std::min(piece, bytes.size() - at);
    std::size_t used = 0;
    parsed.outcome = parser.Feed(std::string_view(bytes).substr(at, size), &used);
    parsed.used += used;
    // Moves on by the whole piece and not by `used`, so the loop relies on kMore meaning that the
    // piece was taken entirely. Bytes can be left over only in the piece that ends the reply, and
    // the loop stops there.
    at += size;
  }
  // The end of the connection matters only to a reply that is still open: it completes a body that
  // runs until close and makes one with missing bytes invalid. An outcome already reached is kept.
  if (close && parsed.outcome == Outcome::kMore) parsed.outcome = parser.Close();
  parsed.keep_alive = parser.keep_alive();
  return parsed;
}

// The rows below fill this by position, so the order of the fields matters and a new one belongs
// at the end. Trailing fields that a row leaves out keep their defaults: no body, no headers, no
// keep-alive, limit 1000.
struct Case {
  std::string name;
  std::string bytes;
  Outcome outcome;
  // Stays 0 for input refused before a valid status line was read, such as "HTTP/1.1 099 OK".
  long status = 0;
  std::string body{};
  // A multimap, since a field may come more than once: the row with two Transfer-Encoding fields
  // expects both, in the order they arrived.
  std::multimap<std::string, std::string> headers{};
  bool keep_alive = false;
  bool head = false;   // the reply to a HEAD request
  bool close = false;  // the connection ends after the bytes
  std::int64_t limit = 1000;
};

// A chunked reply of `size` bytes of body in chunks of `chunk` bytes, and the
// body it carries.
std::pair<std::string, std::string> InChunks(std::size_t size, std::size_t chunk) {
  std::pair<std::string, std::string> reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                            std::string()};
  // Enough for any size: a 64-bit number takes at most 16 hex digits, and the line end and the
  // terminating NUL add 3 bytes.
  char size_line[32];
  for (std::size_t at = 0; at < size; at += chunk) {
    // The last chunk is shorter when `chunk` does not divide `size`: 10 bytes in chunks of 4 give
    // 4, 4 and 2.
    const std::size_t n = std::min(chunk, size - at);
    // The letter changes with each chunk, from a to z and round again, so a body with a chunk
    // lost, repeated or out of place differs from the expected one.
    const std::string data(n, static_cast<char>('a' + (at / chunk) % 26));
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    reply.first += size_line;
    reply.first += data;
    reply.first += "\r\n";
    reply.second += data;
  }
  // The chunk of size zero ends the body and the empty line after it ends the trailer, which has
  // no fields here.
  reply.first += "0\r\n\r\n";
  return reply;
}

// `count` one-byte chunks, each with an extension of `extension` bytes.
std::string ChunksWithExtensions(std::size_t count, std::size_t extension) {
  std::string chunks;
  for (std::size_t i = 0; i < count; ++i) {
    // With an extension of 4000 bytes a chunk takes 4007 bytes to carry one byte of body. Ten of
    // them, about 40 KB of framing, are accepted below and twenty, about 80 KB, are refused. The
    // closing chunk is left to the caller.
    chunks += "1;" + std::string(extension, 'e') + "\r\nx\r\n";
  }
  return chunks;
}

std::vector<Case> Cases() {
  // One chunk is "1", a line end, the byte and a line end: 6 bytes for 1 of body. The 61440 bytes
  // of body therefore come with 307200 bytes of framing.
  const auto [small_chunks, small_chunks_body] = InChunks(60 * 1024, 1);
  // This makes 65536 chunks, each with 6 bytes of framing: "40" and a line end before the data,
  // and a line end after it.
  const auto [big_body, big_body_data] = InChunks(4 * 1024 * 1024, 64);
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Most limit rows use the default of 1000. Exactly 1000 bytes pass, while a Content-Length of
  // 1001 is refused from the head alone, before any body. In the chunked row 3e8 is 1000 in hex:
  // that chunk fills the limit, and the size line of the next is enough for a refusal. A body that
  // runs until close announces nothing, so there the 1001st byte itself has to arrive. In the row
  // of a chunk without its line end, the size is 2 and "c" stands where the line end should.
  return {
      {"length",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  v \r\n\r\nhello",
       Outcome::kDone,
       200,
       "hello",
       {{"Content-Length", "5"}, {"X-A", "v"}},
       true},
      {"status without reason",
       "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n",
       Outcome::kDone,
       404,
       "",
       {{"Content-Length", "0"}},
       true},
      {"bare line feeds",
       "HTTP/1.1 200 OK\nContent-Length: 2\n\nok",
       Outcome::kDone,
       200,
       "ok",
       {{"Content-Length", "2"}},
       true},
      {"interim replies skipped",
       "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}",
       Outcome::kDone,
       201,
       "{}",
       {{"Content-Length", "2"}},
       true},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nwiki\r\n"
       "5\r\npedia\r\nA\r\n in chunks\r\n0\r\nX-Trailer: t\r\n\r\n",
       Outcome::kDone,
       200,
       "wikipedia in chunks",
       {{"Transfer-Encoding", "chunked"}, {"X-Trailer", "t"}},
       true},
      // Both framing fields: read by the chunks, but the connection is not
      // kept, as whoever believed the length would read it differently.
      {"chunked wins over length",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\n0\r\n\r\n",
       Outcome::kDone,
       200,
       "ab",
       {{"Content-Length", "100"}, {"Transfer-Encoding", "chunked"}},
       false},
      {"chunked after length, keep-alive asked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n"
       "Content-Length: 2\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       Outcome::kDone,
       200,
       "ab",
       {{"Connection", "keep-alive"}, {"Content-Length", "2"}, {"Transfer-Encoding", "chunked"}},
       false},
      {"both framing fields without a body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::kDone,
       204,
       "",
       {{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}},
       false},
      {"chunked, listed with an empty member",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked ,\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       Outcome::kDone,
       200,
       "ab",
       {{"Transfer-Encoding", "chunked ,"}},
       true},
      // A last coding other than chunked: the body runs to the end of the
      // connection, whatever the length says.
      {"final coding not chunked, with a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabcdef",
       Outcome::kDone,
       200,
       "abcdef",
       {{"Content-Length", "3"}, {"Transfer-Encoding", "gzip"}},
       false,
       false,
       true},
      {"final coding not chunked, with a length, still open",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked, gzip\r\n\r\n"
       "abcdef",
       Outcome::kMore, 200, "abcdef"},
      {"final coding in a later field",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: gzip\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       Outcome::kDone,
       200,
       "5\r\nhello\r\n0\r\n\r\n",
       {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}, {"Transfer-Encoding", "gzip"}},
       false,
       false,
       true},
      {"final coding not chunked, keep-alive asked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: keep-alive\r\n\r\nzz",
       Outcome::kDone,
       200,
       "zz",
       {{"Connection", "keep-alive"}, {"Transfer-Encoding", "gzip"}},
       false,
       false,
       true},
      {"final coding not chunked, no body to read",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n",
       Outcome::kDone,
       200,
       "",
       {{"Transfer-Encoding", "gzip"}},
       true,
       true},
      {"final coding not chunked, past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 1\r\n\r\n" +
           std::string(1001, 'x'),
       Outcome::kTooLarge, 200},
      {"until close",
       "HTTP/1.1 200 OK\r\n\r\nall of it",
       Outcome::kDone,
       200,
       "all of it",
       {},
       false,
       false,
       true},
      {"until close, still open",
       "HTTP/1.1 200 OK\r\n\r\nall of it",
       Outcome::kMore,
       200,
       "all of it",
       {},
       false},
      {"connection close",
       "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 0\r\n\r\n",
       Outcome::kDone,
       200,
       "",
       {{"Connection", "Close"}, {"Content-Length", "0"}},
       false},
      {"http/1.0",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       Outcome::kDone,
       200,
       "",
       {{"Content-Length", "0"}},
       false},
      {"http/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       Outcome::kDone,
       200,
       "",
       {{"Connection", "keep-alive"}, {"Content-Length", "0"}},
       true},
      {"head has no body",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n",
       Outcome::kDone,
       200,
       "",
       {{"Content-Length", "5"}},
       true,
       true},
      {"204 has no body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n",
       Outcome::kDone,
       204,
       "",
       {{"Content-Length", "5"}},
       true},
      {"304 has no body",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       Outcome::kDone,
       304,
       "",
       {{"Transfer-Encoding", "chunked"}},
       true},
      {"folded field",
       "HTTP/1.1 200 OK\r\nB: one\r\n two\r\nA: x\r\nContent-Length: 0\r\n\r\n",
       Outcome::kDone,
       200,
       "",
       {{"A", "x"}, {"B", "one two"}, {"Content-Length", "0"}},
       true},
      {"length at the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x'),
       Outcome::kDone,
       200,
       std::string(1000, 'x'),
       {{"Content-Length", "1000"}},
       true},
      {"length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n",
       Outcome::kTooLarge, 200},
      {"chunk past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + std::string(1000, 'x') +
           "\r\n1\r\n",
       Outcome::kTooLarge, 200},
      {"until close past the limit", "HTTP/1.1 200 OK\r\n\r\n" + std::string(1001, 'x'),
       Outcome::kTooLarge, 200},
      {"closed before the end",
       "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nshort",
       Outcome::kInvalid,
       200,
       "short",
       {},
       false,
       false,
       true},
      {"closed before any byte", "", Outcome::kInvalid, 0, "", {}, false, false, true},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", Outcome::kInvalid},
      {"status not a number", "HTTP/1.1 2x0 OK\r\n\r\n", Outcome::kInvalid},
      {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", Outcome::kInvalid},
      {"length not a number", "HTTP/1.1 200 OK\r\nContent-Length: 1e3\r\n\r\n", Outcome::kInvalid,
       200},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       Outcome::kInvalid, 200},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       Outcome::kInvalid, 200},
      {"chunk without its line end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n", Outcome::kInvalid, 200,
       "ab"},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(ReplyParser::kMaxHeadBytes, 'h'),
       Outcome::kInvalid, 200},
      // Chunk framing is not part of the head: a long body in small chunks
      // carries more of it than a head may hold.
      {"60 KiB in one-byte chunks",
       small_chunks,
       Outcome::kDone,
       200,
       small_chunks_body,
       {{"Transfer-Encoding", "chunked"}},
       true,
       false,
       false,
       64 * 1024},
      {"4 MiB in 64-byte chunks",
       big_body,
       Outcome::kDone,
       200,
       big_body_data,
       {{"Transfer-Encoding", "chunked"}},
       true,
       false,
       false,
       5 * 1024 * 1024},
      {"trailer still within the head bound",
       chunked_head + "1\r\nx\r\n0\r\nX-T: " + std::string(ReplyParser::kMaxHeadBytes, 't'),
       Outcome::kInvalid, 200, "x"},
      // Framing out of all proportion to the data is refused.
      {"chunk size line that never ends",
       chunked_head + "1;" + std::string(ReplyParser::kMaxChunkLineBytes, 'e'), Outcome::kInvalid,
       200},
      {"chunk end that never ends",
       chunked_head + "1\r\nx" + std::string(ReplyParser::kMaxChunkLineBytes + 1, '\r'),
       Outcome::kInvalid, 200, "x"},
      {"long extensions on every chunk",
       chunked_head + ChunksWithExtensions(20, 4000) + "0\r\n\r\n", Outcome::kInvalid, 200},
      {"long extensions on a few chunks",
       chunked_head + ChunksWithExtensions(10, 4000) + "0\r\n\r\n",
       Outcome::kDone,
       200,
       std::string(10, 'x'),
       {{"Transfer-Encoding", "chunked"}},
       true},
  };
}

// Compares bodies; a big one is not printed whole when it differs.
void ExpectBody(const std::string& got, const std::string& want) {
  // Up to 1000 bytes, the default limit of a row, a difference is printed in full; the bodies of
  // the big chunked rows would flood the log.
  if (want.size() <= 1000) {
    EXPECT_EQ(got, want);
    return;
  }
  // The size is compared on its own so that a cut body shows how much is missing. The content goes
  // in as a plain bool, which keeps the test library from printing both strings.
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "bodies of " << want.size() << " bytes differ";
}

TEST(ReplyParserTest, RepliesWholeAndInPieces) {
  for (const auto& c : Cases()) {
    // 0 feeds the input whole, 1 puts a cut between any two bytes, such as inside a line end or a
    // chunk size, and 7 cuts at places that shift from line to line. The expectations are the same
    // for the three, so the result may not depend on how the network divides the bytes.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      const Parsed parsed = Parse(c.bytes, piece, c.close, c.head, c.limit);
      EXPECT_EQ(parsed.outcome, c.outcome);
      EXPECT_EQ(parsed.reply.status, c.status);
      // A refused reply has its body compared only when the row gives one. A row without it leaves
      // open how much was stored before the refusal.
      if (c.outcome == Outcome::kDone || c.outcome == Outcome::kMore || !c.body.empty()) {
        ExpectBody(parsed.reply.body, c.body);
      }
      // Headers and keep-alive are part of the result only once the reply is complete. Rows with
      // another outcome may leave them empty although fields were sent, as "closed before the end"
      // does with its Content-Length.
      if (c.outcome == Outcome::kDone) {
        EXPECT_EQ(parsed.reply.headers, c.headers);
        EXPECT_EQ(parsed.keep_alive, c.keep_alive);
      }
      // Checked for each outcome, kTooLarge included: a body that goes past the limit must not be
      // stored past it either.
      EXPECT_LE(parsed.reply.body.size(), static_cast<std::size_t>(c.limit));
    }
  }
}

TEST(ReplyParserTest, BytesAfterTheReplyAreLeft) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Piece 0 matters here, as both replies have to arrive in one Feed. Smaller pieces would end the
  // loop before the extra bytes were offered.
  const Parsed parsed = Parse(reply + "HTTP/1.1 200 OK\r\n", 0, false);
  EXPECT_EQ(parsed.outcome, Outcome::kDone);
  // The reply is 40 bytes long and 57 are fed. The count has to stop at 40, so that a caller can
  // tell which bytes belong to something else.
  EXPECT_EQ(parsed.used, reply.size());
}

TEST(ReplyParserTest, StartForgetsThePreviousReply) {
  ReplyParser parser;
  Reply reply;
  std::size_t used = 0;
  parser.Start(&reply, 100);
  // Stops on purpose after a complete head with one body byte outstanding, so the reader holds a
  // status, a wish to close and a length that could leak into the next reply.
  ASSERT_EQ(parser.Feed("HTTP/1.1 500 X\r\nConnection: close\r\nContent-Length: 1\r\n\r\n", &used),
            Outcome::kMore);
  // The same Reply object is handed in again with the old fields still in it, so Start has to
  // empty the reply as well as reset the reader.
  parser.Start(&reply, 100);
  EXPECT_FALSE(parser.started());
  EXPECT_EQ(parser.Feed("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", &used), Outcome::kDone);
  EXPECT_EQ(reply.status, 200);
  // With the two fields of the abandoned reply kept, this would be 3.
  EXPECT_EQ(reply.headers.size(), 1u);
  // The abandoned reply said "Connection: close"; if that were remembered, this would be false.
  EXPECT_TRUE(parser.keep_alive());
}

}  // namespace
}  // namespace fennick::http
