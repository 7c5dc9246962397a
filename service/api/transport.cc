/*
 * Performs one HTTP exchange within a time limit and sorts its failures. Exchange turns the
 * request's timeout and the thread's deadline into a single end time, runs the request through the
 * shared client_, and converts the outcome to a Response or an error. Timeouts and other failures
 * to get a reply are marked unavailable; an oversized reply or an already expired deadline is not.
 */
#include "service/api/transport.h"

#include <algorithm>
#include <optional>

#include "service/api/deadline.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::api {
namespace {

using Clock = std::chrono::steady_clock;
constexpr char kUserAgent[] = "fennick-api-client";

}  // namespace

Transport::Transport(TransportOptions options)
    : max_reply_body_(std::max<std::int64_t>(options.max_reply_body, 0)),
      client_(http::ClientOptions{
          .reuse_connections = options.reuse_connections,
          .connect_to = std::move(options.connect_to),
          .max_reply_body = std::max<std::int64_t>(options.max_reply_body, 0),
          .connect_time_limit = options.connect_time_limit,
          .user_agent = kUserAgent,
          .ca_file = std::move(options.ca_file),
      }) {}

errors::Result<Response> Transport::Exchange(const HttpRequest& request) {
  // The exchange's end: the request's own limit (zero or less: none), cut to the
  // thread's deadline.
  const auto start = Clock::now();
  Clock::time_point end = Clock::time_point::max();
  // The second test keeps start + timeout from overflowing the clock. A timeout too long to
  // represent leaves `end` at max, which means no limit.
  if (request.timeout.count() > 0 &&
      request.timeout <
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - start)) {
    end = start + request.timeout;
  }
  const std::optional<Clock::time_point> deadline = CurrentDeadline();
  if (deadline) {
    // Fails before anything is sent. Otherwise the earlier end wins: a 30 s timeout with 5 s left
    // to the deadline ends after 5 s.
    if (*deadline <= start) {
      return errors::Fail(errors::Errorf("%s %q: job deadline reached before the request",
                                         request.method, request.url));
    }
    end = std::min(end, *deadline);
  }

  static const std::string kEmpty;
  // POST, PUT and PATCH count as having a body even when none was given; it is then sent as an
  // empty one. GET and DELETE have one only if the caller set it.
  const bool has_body = request.method == "POST" || request.method == "PUT" ||
                        request.method == "PATCH" || request.body != nullptr;
  auto reply = client_.Exchange({
      .method = request.method,
      .url = request.url,
      .header_lines = &request.header_lines,
      .body = request.body != nullptr ? std::string_view(*request.body) : std::string_view(),
      .has_body = has_body,
      .end = end,
  });
  if (!reply) {
    std::string reason = std::move(reply.error().reason);
    const auto kind = reply.error().kind;
    if (kind == http::Failure::kTooLarge) {
      // The platform did answer: not counted as an outage.
      return errors::Fail(errors::Errorf("%s %q: reply body exceeds %d bytes", request.method,
                                         request.url, max_reply_body_));
    }
    if (kind == http::Failure::kTimeout) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      reason = strfmt::Format("timed out after %d ms", waited.count());
      // Tells the job's deadline apart from the request's own timeout, giving for example "job
      // deadline reached: timed out after 5000 ms".
      if (deadline && Clock::now() >= *deadline) reason = "job deadline reached: " + reason;
    }
    return errors::Fail(
        errors::Errorf("%s %q: %s", request.method, request.url, reason).AsUnavailable());
  }
  // Any status, 401 or 500 included, is a successful result here; judging it is left to the
  // caller.
  Response response;
  response.status_code = reply->status;
  response.headers = std::move(reply->headers);
  response.body = std::move(reply->body);
  return response;
}

}  // namespace fennick::api
