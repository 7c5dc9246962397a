/*
 * Runs one HTTP exchange through a libcurl easy handle and turns its outcome into a Reply or a
 * Failure. CurlExchange resets the handle, sets its options anew and blocks in curl_easy_perform,
 * while the callbacks fill the reply and leave marks in locals of its frame. Afterwards those
 * marks, together with the CURLcode, pick the kind of failure. The handle outlives the exchange,
 * so the next one can use its open connections.
 */
#include "service/util/http/curl_exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>

#include "service/util/text/text.h"

namespace fennick::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The reply body as it streams in, up to `limit` bytes.
struct BodySink {
  std::string* body;
  std::int64_t limit;
  bool exceeded = false;
};

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* target) {
  auto& sink = *static_cast<BodySink*>(target);
  const std::size_t bytes = size * count;
  // The body never grows past the limit, so for a limit of zero or more the subtraction cannot
  // wrap. With limit 10 and 8 bytes held, a chunk of 3 passes the 2 left and is refused whole.
  if (bytes > static_cast<std::size_t>(sink.limit) - sink.body->size()) {
    sink.exceeded = true;
    return 0;  // a short count ends the transfer
  }
  sink.body->append(data, bytes);
  return bytes;
}

// libcurl puts a request on the wire again, on a fresh connection, when a reused
// connection closed before any reply byte came; for a POST or PATCH only the
// first attempt may send it. Called before each attempt's request.
struct Attempts {
  int started = 0;
};

// A second call means the request is about to go out again: `started` becomes 2 and the abort ends
// the transfer with CURLE_ABORTED_BY_CALLBACK before it is resent.
int FirstAttemptOnly(void* target, char*, char*, int, int) {
  auto& attempts = *static_cast<Attempts*>(target);
  return ++attempts.started == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

std::size_t CollectHeader(char* data, std::size_t size, std::size_t count, void* target) {
  auto& headers = *static_cast<std::multimap<std::string, std::string>*>(target);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after an interim 1xx): drop what came before.
    headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Split at the first colon only, so "Date: 10:30" keeps the value 10:30; a repeated name stays
    // as separate entries. The blank line that ends the headers has no colon and is skipped.
    headers.emplace(std::string(text::Trim(line.substr(0, colon))),
                    std::string(text::Trim(line.substr(colon + 1))));
  }
  return size * count;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

long Millis(std::chrono::milliseconds limit) {
  // To libcurl 0 means no limit on the transfer, and its built-in default for connecting.
  if (limit.count() <= 0) return 0;
  return static_cast<long>(std::min<std::int64_t>(limit.count(), LONG_MAX));
}

}  // namespace

void* NewCurlHandle() {
  GlobalInit();
  return curl_easy_init();
}

void FreeCurlHandle(void* handle) { curl_easy_cleanup(static_cast<CURL*>(handle)); }

std::expected<Reply, Failure> CurlExchange(void* handle, const ClientOptions& options,
                                           const Request& request) {
  CURL* curl = static_cast<CURL*>(handle);
  // Reset clears every option of the previous exchange but keeps the handle's
  // open connections.
  curl_easy_reset(curl);
  std::chrono::milliseconds limit{0};
  if (request.end != Clock::time_point::max()) {
    // Rounded up, so that 0.3 ms left becomes 1 and not 0, which would read as no time limit at
    // all.
    limit = std::chrono::ceil<std::chrono::milliseconds>(request.end - Clock::now());
    if (limit.count() <= 0) return std::unexpected(Failure{Failure::kTimeout, "timed out"});
  }
  std::chrono::milliseconds connect_limit = options.connect_time_limit;
  // Connecting gets the smaller of the two limits: with 5000 ms configured and 2000 left it is
  // 2000, and so it is with none configured.
  if (limit.count() > 0 && (connect_limit.count() <= 0 || limit < connect_limit)) {
    connect_limit = limit;
  }
  // libcurl does not copy these lists, so they must live until the transfer ends; their
  // destructors free them on every return.
  HeaderList headers, connect_to;
  if (request.header_lines != nullptr) {
    for (const auto& line : *request.header_lines) {
      headers.list = curl_slist_append(headers.list, line.c_str());
    }
  }
  for (const auto& entry : options.connect_to) {
    connect_to.list = curl_slist_append(connect_to.list, entry.c_str());
  }
  Reply reply;
  BodySink sink{.body = &reply.body, .limit = options.max_reply_body};
  Attempts attempts;
  char error_text[CURL_ERROR_SIZE] = {0};
  const std::string url(request.url);

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!options.user_agent.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERAGENT, options.user_agent.c_str());
  }
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, Millis(limit));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, Millis(connect_limit));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // This refuses a reply by its declared length, before the body is read. CollectBody still has to
  // count: a reply may declare no length, and libcurl takes 0 here as no limit.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_reply_body));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  if (request.method == "POST" || request.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, FirstAttemptOnly);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, &attempts);
  }
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  if (connect_to.list != nullptr) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to.list);
  if (!options.reuse_connections) curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (request.has_body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // Not copied: the caller's body must stay in place until the transfer ends. The explicit size
    // lets it hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  const std::string method(request.method);
  if (method != "GET" && method != "POST") {
    // Replaces only the method word: a PUT with a body is still sent the way a POST is.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The handle keeps pointers into this frame until its next reset.
  curl_easy_reset(curl);
  if (code != CURLE_OK) {
    std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // A body cut off by CollectBody ends as a plain write error, so only the sink's flag tells it
    // from other failures.
    if (sink.exceeded || code == CURLE_FILESIZE_EXCEEDED) {
      return std::unexpected(Failure{Failure::kTooLarge, reason});
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && attempts.started > 1) {
      return std::unexpected(Failure{Failure::kNotSentAgain, reason});
    }
    if (code == CURLE_OPERATION_TIMEDOUT)
      return std::unexpected(Failure{Failure::kTimeout, reason});
    return std::unexpected(Failure{Failure::kFailed, reason});
  }
  reply.status = status;
  return reply;
}

}  // namespace fennick::http
