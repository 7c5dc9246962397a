#include "service/api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>

#include "service/api/deadline.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::api {
namespace {

// Idle handles kept for reuse; more than the service's handler threads need.
constexpr std::size_t kMaxIdleHandles = 16;
constexpr char kUserAgent[] = "fennick-api-client";

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

// The reply body as it streams in, up to `limit` bytes.
struct BodySink {
  std::string* body;
  std::int64_t limit;
  bool exceeded = false;
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  const std::size_t bytes = size * count;
  if (bytes > static_cast<std::size_t>(sink.limit) - sink.body->size()) {
    sink.exceeded = true;
    return 0;  // a short count ends the transfer
  }
  sink.body->append(data, bytes);
  return bytes;
}

// libcurl puts a request on the wire again, on a fresh connection, when a reused
// connection closed before any reply byte came. For a POST or PATCH the platform
// may have acted on the first copy (a save stored twice), so only the first
// attempt of an exchange may send it. Called before each attempt's request.
struct Attempts {
  int started = 0;
};

int FirstAttemptOnly(void* target, char*, char*, int, int) {
  auto& attempts = *static_cast<Attempts*>(target);
  return ++attempts.started == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

bool SendsOnceOnly(std::string_view method) { return method == "POST" || method == "PATCH"; }

std::string_view TrimLine(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  auto& headers = *static_cast<std::multimap<std::string, std::string>*>(target);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): drop what came before.
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace(std::string(TrimLine(line.substr(0, colon))),
                    std::string(TrimLine(line.substr(colon + 1))));
  }
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

long TimeoutMillis(std::chrono::milliseconds timeout) {
  if (timeout.count() <= 0) return 0;
  return static_cast<long>(std::min<std::int64_t>(timeout.count(), LONG_MAX));
}

}  // namespace

Transport::Transport(TransportOptions options)
    : reuse_connections_(options.reuse_connections),
      max_reply_body_(std::max<std::int64_t>(options.max_reply_body, 0)),
      connect_time_limit_(options.connect_time_limit) {
  GlobalInit();
  curl_slist* list = nullptr;
  for (const auto& entry : options.connect_to) list = curl_slist_append(list, entry.c_str());
  connect_to_ = list;
}

Transport::~Transport() {
  for (void* handle : idle_) curl_easy_cleanup(static_cast<CURL*>(handle));
  curl_slist_free_all(static_cast<curl_slist*>(connect_to_));
}

void* Transport::Acquire() {
  if (reuse_connections_) {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* handle = idle_.back();
      idle_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void Transport::Release(void* handle) {
  if (reuse_connections_) {
    std::lock_guard lock(mutex_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

errors::Result<Response> Transport::Exchange(const HttpRequest& request) {
  // The exchange's limit: the request's own (zero or less: none), cut to the
  // time left before the thread's deadline.
  std::chrono::milliseconds limit = std::max(request.timeout, std::chrono::milliseconds(0));
  const std::optional<Clock::time_point> deadline = CurrentDeadline();
  if (deadline) {
    // Rounded up: a remainder below one millisecond must not read as "no limit".
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) {
      return errors::Fail(errors::Errorf("%s %q: job deadline reached before the request",
                                         request.method, request.url));
    }
    if (limit.count() == 0 || left < limit) limit = left;
  }
  std::chrono::milliseconds connect_limit = connect_time_limit_;
  if (limit.count() > 0 && (connect_limit.count() <= 0 || limit < connect_limit)) {
    connect_limit = limit;
  }

  CURL* curl = static_cast<CURL*>(Acquire());
  if (curl == nullptr) return errors::Fail(errors::New("curl: cannot create a handle"));
  // Reset clears every option of the previous exchange but keeps the handle's
  // open connections.
  curl_easy_reset(curl);

  HeaderList headers;
  for (const auto& line : request.header_lines) {
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  Response response;
  BodySink sink{.body = &response.body, .limit = max_reply_body_};
  Attempts attempts;
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TimeoutMillis(limit));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, TimeoutMillis(connect_limit));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // A declared length above the limit is refused before any body byte is read;
  // a body without one (chunked, or up to the close) is cut where it passes it.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_reply_body_));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (SendsOnceOnly(request.method)) {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, FirstAttemptOnly);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &attempts);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers);
  if (connect_to_ != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to_);
  if (!reuse_connections_) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);

  static const std::string kEmpty;
  const bool sends_body = request.method == "POST" || request.method == "PUT" ||
                          request.method == "PATCH" || request.body != nullptr;
  if (sends_body) {
    const std::string& body = request.body != nullptr ? *request.body : kEmpty;
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const std::string method(request.method);
  if (method != "GET" && method != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers into this frame until its next reset; clear them
  // before it goes back to the pool.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  Release(curl);

  if (code != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    if (sink.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
      reason = strfmt::Format("reply body exceeds %d bytes", max_reply_body_);
    } else if (code == CURLE_ABORTED_BY_CALLBACK && attempts.started > 1) {
      reason = "connection closed before any reply; the request is not sent again";
    } else if (code == CURLE_OPERATION_TIMEDOUT && deadline && Clock::now() >= *deadline) {
      reason = "job deadline reached: " + reason;
    }
    errors::Error error = errors::Errorf("%s %q: %s", request.method, request.url, reason);
    // No reply came: the platform could not be reached or did not answer in
    // time. A reply too large to read did come, so it is not counted as that.
    if (sink.exceeded || code == CURLE_FILESIZE_EXCEEDED) return errors::Fail(error);
    return errors::Fail(error.AsUnavailable());
  }
  response.status_code = status;
  return response;
}

}  // namespace fennick::api
