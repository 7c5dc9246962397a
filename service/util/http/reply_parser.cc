/*
 * Turns reply bytes into a Reply with one state machine: Feed copies body bytes straight into the
 * reply and gathers all others into lines, which OnLine passes to the handler for the current
 * state. The blank line after the header fields leads to OnHeadEnd, which picks the body's framing
 * from the flags that the header lines left behind. Finish and Fail are the ways out of kMore, and
 * both move to kEnd, which stops Feed's loop. Until Start supplies a reply the outcome is kDone,
 * so Feed consumes nothing.
 */
#include "service/util/http/reply_parser.h"

#include <cstring>

#include "service/util/text/text.h"

namespace fennick::http {
namespace {

constexpr std::string_view kBlanks = " \t";

// Whether a comma-separated field value names `token` (ignoring case).
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    // Without a comma, `comma` is npos and substr takes the whole rest, so the last member is
    // tested before the loop ends.
    if (text::EqualFold(text::Trim(value.substr(0, comma), kBlanks), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The last coding of a Transfer-Encoding value; empty when it names none. Empty
// list members are no codings, so "chunked," still ends in chunked.
std::string_view LastCoding(std::string_view value) {
  while (!value.empty()) {
    const auto comma = value.rfind(',');
    const std::string_view coding =
        text::Trim(comma == std::string_view::npos ? value : value.substr(comma + 1), kBlanks);
    // For "chunked," the first pass finds an empty member and cuts the value to "chunked", which
    // the second pass returns.
    if (!coding.empty() || comma == std::string_view::npos) return coding;
    value = value.substr(0, comma);
  }
  return {};
}

// Takes digits only, so a sign or an inner blank fails. At most 18 digits keep the value below
// 10^18, which fits the type without an overflow check in the loop. *out is written on success
// only.
bool ParseDecimal(std::string_view digits, std::int64_t* out) {
  if (digits.empty() || digits.size() > 18) return false;
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void ReplyParser::Start(Reply* reply, std::int64_t max_body, bool head_request) {
  reply_ = reply;
  reply_->status = 0;
  reply_->headers.clear();
  reply_->body.clear();
  has_last_field_ = false;
  // A negative limit acts as zero: the first body byte then fails the reply as too large.
  max_body_ = max_body < 0 ? 0 : max_body;
  head_request_ = head_request;
  state_ = State::kStatusLine;
  outcome_ = Outcome::kMore;
  line_.clear();
  head_bytes_ = 0;
  framing_bytes_ = 0;
  started_ = false;
  http10_ = close_ = keep_alive_ = transfer_encoding_ = chunked_ = false;
  // -1 stands for no Content-Length seen, since 0 is a valid length.
  content_length_ = -1;
  left_ = 0;
  error_.clear();
}

// HTTP/1.1 persists by default, while HTTP/1.0 needs an explicit keep-alive. close_ wins over
// both, and OnHeadEnd also sets it when the framing rules out reuse.
bool ReplyParser::keep_alive() const {
  if (outcome_ != Outcome::kDone || close_) return false;
  return !http10_ || keep_alive_;
}

void ReplyParser::Fail(Outcome outcome, std::string reason) {
  // Whatever part of an oversized body came is dropped, however it was cut.
  if (outcome == Outcome::kTooLarge) reply_->body.clear();
  outcome_ = outcome;
  error_ = std::move(reason);
  state_ = State::kEnd;
}

void ReplyParser::Finish() {
  outcome_ = Outcome::kDone;
  state_ = State::kEnd;
}

// The body grows only here, so it never passes max_body_ and the difference below cannot go
// negative. With a limit of 10 and 8 bytes held, 2 more fit and 3 fail.
bool ReplyParser::AppendBody(std::string_view data) {
  if (static_cast<std::int64_t>(data.size()) >
      max_body_ - static_cast<std::int64_t>(reply_->body.size())) {
    Fail(Outcome::kTooLarge, "reply body exceeds the limit");
    return false;
  }
  reply_->body.append(data);
  return true;
}

ReplyParser::Outcome ReplyParser::Feed(std::string_view data, std::size_t* used) {
  std::size_t at = 0;
  if (!data.empty()) started_ = true;
  while (at < data.size() && outcome_ == Outcome::kMore) {
    const std::string_view rest = data.substr(at);
    switch (state_) {
      case State::kFixedBody:
      case State::kChunkData: {
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::int64_t>(left_, rest.size()));
        // On failure the break leaves only the switch; the outcome set by Fail then ends the loop,
        // and the refused bytes are not counted in *used.
        if (!AppendBody(rest.substr(0, take))) break;
        at += take;
        // With 10 bytes left and 4 at hand, 4 are taken and 6 stay due in the next call. left_ is
        // above zero whenever these states are entered, so each pass makes progress.
        left_ -= static_cast<std::int64_t>(take);
        if (left_ == 0) {
          if (state_ == State::kFixedBody) {
            Finish();
          } else {
            state_ = State::kChunkDataEnd;
          }
        }
        break;
      }
      case State::kUntilClose:
        if (!AppendBody(rest)) break;
        at = data.size();
        break;
      case State::kEnd:
        at = data.size();
        break;
      default: {
        // A line: status, field, chunk size, the end of a chunk, or a trailer.
        const void* found = std::memchr(rest.data(), '\n', rest.size());
        const std::size_t take =
            found == nullptr
                ? rest.size()
                : static_cast<std::size_t>(static_cast<const char*>(found) - rest.data()) + 1;
        // Counting comes before buffering: a line without an end cannot grow line_ past the
        // bounds, and CountLineBytes relies on line_ not yet holding these bytes.
        if (!CountLineBytes(take)) break;
        at += take;
        if (found == nullptr) {
          line_.append(rest);
          break;
        }
        std::string_view line = rest.substr(0, take - 1);
        // A line that came in one piece is handled in place, without a copy; only a split one is
        // joined in line_.
        if (!line_.empty()) {
          line_.append(line);
          line = line_;
        }
        // Stripped after joining, because "\r" and "\n" may come in different pieces. A bare "\n"
        // ends a line too.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        OnLine(line);
        // Cleared only after OnLine, since `line` may be a view into this buffer.
        line_.clear();
        break;
      }
    }
  }
  *used = at;
  return outcome_;
}

bool ReplyParser::CountLineBytes(std::size_t size) {
  if (state_ != State::kChunkSize && state_ != State::kChunkDataEnd) {
    // Only Start resets this count, so interim replies, the final head and the trailer share one
    // bound.
    head_bytes_ += size;
    if (head_bytes_ > kMaxHeadBytes) {
      Fail(Outcome::kInvalid, "reply head too long");
      return false;
    }
    return true;
  }
  // `line_` holds what came of this line before.
  if (line_.size() + size > kMaxChunkLineBytes) {
    Fail(Outcome::kInvalid, "chunk framing line too long");
    return false;
  }
  framing_bytes_ += size;
  // With no body yet, 65536 bytes of framing may come; after 1000 body bytes the bound is 65536 +
  // 8000 = 73536.
  if (framing_bytes_ > kFramingAllowance + kFramingPerBodyByte * reply_->body.size()) {
    Fail(Outcome::kInvalid, "too much chunk framing for the body");
    return false;
  }
  return true;
}

ReplyParser::Outcome ReplyParser::Close() {
  if (outcome_ != Outcome::kMore) return outcome_;
  // Any other state is unfinished, even the trailer after the zero chunk while its closing blank
  // line has not come.
  if (state_ == State::kUntilClose) {
    Finish();
  } else {
    Fail(Outcome::kInvalid, started_ ? "connection closed before the reply ended"
                                     : "connection closed before any reply");
  }
  return outcome_;
}

void ReplyParser::OnLine(std::string_view line) {
  switch (state_) {
    case State::kStatusLine:
      OnStatusLine(line);
      break;
    case State::kHeaderLine:
      OnHeaderLine(line);
      break;
    case State::kChunkSize:
      OnChunkSize(line);
      break;
    case State::kChunkDataEnd:
      if (!line.empty()) {
        Fail(Outcome::kInvalid, "chunk not followed by a line end");
      } else {
        state_ = State::kChunkSize;
      }
      break;
    case State::kTrailerLine:
      if (line.empty()) {
        Finish();
      } else {
        // Trailer fields bypass OnHeaderLine, so they are stored but cannot change the framing or
        // the keep-alive flags.
        AddField(line);
      }
      break;
    default:
      break;
  }
}

// Works by fixed positions: in "HTTP/1.1 200 OK" the minor version is at 7, the status at 9 to 11
// and a blank at 12. The length test comes first to keep these reads in range.
void ReplyParser::OnStatusLine(std::string_view line) {
  // "HTTP/1.x NNN reason"; the reason may be missing.
  if (line.size() < 12 || !line.starts_with("HTTP/1.") || line[8] != ' ' ||
      (line.size() > 12 && line[12] != ' ')) {
    Fail(Outcome::kInvalid, "malformed status line");
    return;
  }
  long status = 0;
  for (std::size_t i = 9; i < 12; ++i) {
    if (line[i] < '0' || line[i] > '9') {
      Fail(Outcome::kInvalid, "malformed status line");
      return;
    }
    status = status * 10 + (line[i] - '0');
  }
  if (status < 100) {
    Fail(Outcome::kInvalid, "malformed status line");
    return;
  }
  http10_ = line[7] == '0';
  reply_->status = status;
  reply_->headers.clear();
  // Clearing the headers, here those of an interim reply, invalidates last_field_, so no
  // continuation may use it until AddField sets it again.
  has_last_field_ = false;
  close_ = keep_alive_ = transfer_encoding_ = chunked_ = false;
  content_length_ = -1;
  state_ = State::kHeaderLine;
}

// Needs a non-empty line, because front() is read at once; both callers deal with the blank line
// first.
void ReplyParser::AddField(std::string_view line) {
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous field.
    if (has_last_field_) {
      std::string& value = last_field_->second;
      const std::string_view more = text::Trim(line, kBlanks);
      if (!more.empty()) {
        // A value "a" continued by a line "  b" becomes "a b"; a continuation before any field is
        // dropped.
        if (!value.empty()) value += ' ';
        value.append(more);
      }
    }
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;  // not a field: ignored
  // A multimap keeps repeated names as separate entries, and later inserts leave this iterator
  // valid for continuation lines.
  last_field_ = reply_->headers.emplace(std::string(text::Trim(line.substr(0, colon), kBlanks)),
                                        std::string(text::Trim(line.substr(colon + 1), kBlanks)));
  has_last_field_ = true;
}

void ReplyParser::OnHeaderLine(std::string_view line) {
  if (line.empty()) {
    OnHeadEnd();
    return;
  }
  if (line.front() != ' ' && line.front() != '\t') {
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const std::string_view name = text::Trim(line.substr(0, colon), kBlanks);
      const std::string_view value = text::Trim(line.substr(colon + 1), kBlanks);
      if (text::EqualFold(name, "content-length")) {
        std::int64_t length = 0;
        // Repeated fields must agree: 5 and 5 pass, 5 and 6 fail. A single "5, 5" fails as well,
        // since a comma is no digit.
        if (!ParseDecimal(value, &length) || (content_length_ >= 0 && content_length_ != length)) {
          Fail(Outcome::kInvalid, "malformed Content-Length");
          return;
        }
        content_length_ = length;
      } else if (text::EqualFold(name, "transfer-encoding")) {
        // Several fields make one list: a field naming no coding leaves the
        // last one as it was.
        transfer_encoding_ = true;
        const std::string_view last = LastCoding(value);
        // "gzip" followed by a second field "chunked" ends as chunked; the reverse order does not.
        if (!last.empty()) chunked_ = text::EqualFold(last, "chunked");
      } else if (text::EqualFold(name, "connection")) {
        if (ListHas(value, "close")) close_ = true;
        if (ListHas(value, "keep-alive")) keep_alive_ = true;
      }
    }
  }
  AddField(line);
}

void ReplyParser::OnHeadEnd() {
  const long status = reply_->status;
  if (status >= 100 && status < 200 && status != 101) {
    // An interim reply: the real one follows.
    state_ = State::kStatusLine;
    return;
  }
  if (status == 101) {
    Fail(Outcome::kInvalid, "unexpected protocol switch");
    return;
  }
  // Both framing fields: the reply is suspect even where it has no body, and
  // closing costs no more than a new connection.
  if (transfer_encoding_ && content_length_ >= 0) close_ = true;
  // HTTP/1.0 has no transfer codings: such framing is faulty, whatever it says.
  if (transfer_encoding_ && http10_) close_ = true;
  // Tested before any framing: a HEAD reply with Content-Length 5000 is complete here, and waiting
  // for those bytes would stall. The body limit is not applied to it either.
  if (head_request_ || status == 204 || status == 304) {
    Finish();
    return;
  }
  if (transfer_encoding_) {
    if (chunked_) {
      state_ = State::kChunkSize;
    } else {
      // A coding other than chunked last: only the end of the connection ends
      // the body, whatever Content-Length says.
      close_ = true;
      state_ = State::kUntilClose;
    }
    return;
  }
  if (content_length_ >= 0) {
    if (content_length_ > max_body_) {
      Fail(Outcome::kTooLarge, "reply body exceeds the limit");
      return;
    }
    // Finished here because Feed notices the end of a fixed body only after taking bytes, and none
    // will come.
    if (content_length_ == 0) {
      Finish();
      return;
    }
    // The limit check above bounds this allocation, whatever length the peer declares.
    reply_->body.reserve(static_cast<std::size_t>(content_length_));
    left_ = content_length_;
    state_ = State::kFixedBody;
    return;
  }
  // No framing: the body runs to the end of the connection.
  close_ = true;
  state_ = State::kUntilClose;
}

void ReplyParser::OnChunkSize(std::string_view line) {
  // hex size, optionally ";extension"
  const std::string_view digits = text::Trim(line.substr(0, line.find(';')), kBlanks);
  // 15 hex digits are 60 bits, so the sum below cannot overflow. Leading zeros count towards the
  // 15.
  if (digits.empty() || digits.size() > 15) {
    Fail(Outcome::kInvalid, "malformed chunk size");
    return;
  }
  std::int64_t size = 0;
  for (char c : digits) {
    const int digit = HexDigit(c);
    if (digit < 0) {
      Fail(Outcome::kInvalid, "malformed chunk size");
      return;
    }
    // "1a" gives 1 * 16 + 10 = 26.
    size = size * 16 + digit;
  }
  // The zero chunk carries no data and no line end of its own: trailer lines, or just the blank
  // line, follow directly.
  if (size == 0) {
    state_ = State::kTrailerLine;
    return;
  }
  // Checked against the room left after earlier chunks, before any byte of this one is read.
  if (size > max_body_ - static_cast<std::int64_t>(reply_->body.size())) {
    Fail(Outcome::kTooLarge, "reply body exceeds the limit");
    return;
  }
  left_ = size;
  state_ = State::kChunkData;
}

}  // namespace fennick::http
