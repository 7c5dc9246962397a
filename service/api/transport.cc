#include "service/api/transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <mutex>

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

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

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

Transport::Transport(bool reuse_connections, std::vector<std::string> connect_to)
    : reuse_connections_(reuse_connections) {
  GlobalInit();
  curl_slist* list = nullptr;
  for (const auto& entry : connect_to) list = curl_slist_append(list, entry.c_str());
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
  char error_text[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, TimeoutMillis(request.timeout));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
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
  Release(curl);

  if (code != CURLE_OK) {
    std::string_view reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    return errors::Fail(errors::Errorf("%s %q: %s", request.method, request.url, reason));
  }
  response.status_code = status;
  return response;
}

}  // namespace fennick::api
