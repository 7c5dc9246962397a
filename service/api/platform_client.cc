#include "service/api/platform_client.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>
#include <utility>

#include "service/api/deadline.h"
#include "service/api/reply.h"
#include "service/api/url.h"
#include "service/metrics/metrics.h"
#include "service/util/fiber/fiber.h"
#include "service/util/json/json.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/text/text.h"

namespace fennick::api {
namespace {

constexpr char kDefaultProject[] = "default";
constexpr char kTokenHash[] = "authToken";
// A cached token is used only while at least this many seconds of its life remain.
constexpr std::int64_t kTokenMargin = 5;

Config withDefaults(Config cfg) {
  if (cfg.Schema.empty()) cfg.Schema = "http";
  if (cfg.Timeout == 0) cfg.Timeout = kDefaultTimeoutSeconds;
  return cfg;
}

std::int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string_view methodName(int method) {
  static constexpr std::string_view kNames[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  return kNames[method];
}

bool hasControlBreak(std::string_view text) {
  // A plain scan: find_first_of would search its set once per character.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

const std::string* findFold(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::EqualFold(key, name)) return &value;
  }
  return nullptr;
}

// Header lines for the transport. A value holding CR, LF or NUL would let data
// from a job or from Redis start a header of its own, so it is refused.
errors::Result<std::vector<std::string>> headerLines(const Headers& headers) {
  std::vector<std::string> lines;
  lines.reserve(headers.size() + 2);
  for (const auto& [name, value] : headers) {
    if (name.empty() || hasControlBreak(name) || name.find(':') != std::string::npos ||
        hasControlBreak(value)) {
      return errors::Fail(errors::Errorf("请求头 %q 含有非法字符", name));
    }
    // The transport drops a header written "Name:"; "Name;" sends an empty value.
    lines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // The reply is asked for in the type the request is sent in; without a content
  // type no Accept is sent at all.
  if (findFold(headers, "Accept") == nullptr) {
    const std::string* content_type = findFold(headers, "Content-Type");
    lines.push_back(content_type != nullptr && !content_type->empty() ? "Accept: " + *content_type
                                                                      : std::string("Accept:"));
  }
  // No "Expect: 100-continue" round trip before larger bodies.
  if (findFold(headers, "Expect") == nullptr) lines.push_back("Expect:");
  return lines;
}

errors::Result<std::string> encodeBody(const Body& data) {
  if (data.is_string()) return data.get<std::string>();
  if (data.is_binary()) {
    const auto& bytes = data.get_binary();
    return std::string(bytes.begin(), bytes.end());
  }
  return json::Marshal(data);
}

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg) {
  return NewClient(std::move(cli), std::move(cfg), ClientOptions{});
}

std::shared_ptr<Client> NewClient(std::shared_ptr<redisdb::Client> cli, Config cfg,
                                  ClientOptions options) {
  return std::make_shared<PlatformClient>(std::move(cli), std::move(cfg), std::move(options));
}

// A Redis read of one project's token, shared by every job that needs that
// token while it runs.
struct TokenRead {
  // Set before `done`.
  std::optional<errors::Result<std::shared_ptr<const AuthToken>>> result;
  fiber::Signal done;
};

struct PlatformClient::TokenStore {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<const AuthToken>> tokens;  // guarded by mutex
  std::map<std::string, std::shared_ptr<TokenRead>> reads;         // guarded by mutex
};

PlatformClient::PlatformClient(std::shared_ptr<redisdb::Client> cli, Config cfg,
                               ClientOptions options)
    : store_(std::make_shared<TokenStore>()),
      cli_(std::move(cli)),
      fixed_headers_{{"Content-Type", "application/json"}, {"Request-Type", "service"}},
      cfg_(withDefaults(std::move(cfg))),
      now_(options.now ? std::move(options.now) : systemNow),
      transport_(TransportOptions{
          .reuse_connections = options.reuse_connections,
          .connect_to = std::move(options.connect_to),
          .max_reply_body = options.max_reply_body,
          .connect_time_limit = options.connect_time_limit,
      }) {}

errors::Result<std::shared_ptr<const AuthToken>> PlatformClient::FindToken(
    const std::string& project) {
  if (project == kBaseTokenField) return errors::Fail(errors::Errorf("项目ID不可用: %s", project));
  return LookupToken(project);
}

errors::Result<std::shared_ptr<const AuthToken>> PlatformClient::LookupToken(
    const std::string& project) {
  std::shared_ptr<TokenRead> read;
  bool first = false;
  {
    std::lock_guard lock(store_->mutex);
    if (auto cached = store_->tokens.find(project); cached != store_->tokens.end()) {
      if (now_() + kTokenMargin <= cached->second->ExpiresAt) {
        metrics::TokenLookup(metrics::TokenSource::kCache);
        return cached->second;
      }
    }
    auto& slot = store_->reads[project];
    if (slot == nullptr) {
      slot = std::make_shared<TokenRead>();
      first = true;
    }
    read = slot;
  }
  if (first) {
    // The read runs on a thread of its own, never on the thread of the jobs
    // (a Redis that stalls would hold every job in hand), and at most one per
    // project at a time: the jobs of that project wait for its result. It owns
    // all it uses, for the jobs may stop waiting before it ends.
    std::thread([store = store_, redis = cli_, read, project] {
      errors::Result<std::shared_ptr<const AuthToken>> result;
      auto stored = redis->HGet(kTokenHash, project);
      if (!stored) {
        // A missing field is the job's error; any other failure is Redis's
        // (unreachable or failing), not the job's.
        result = errors::Fail(stored.error().IsRedisNil()
                                  ? stored.error()
                                  : stored.error().Wrap("token查询错误: %s").AsUnavailable());
      } else if (auto token = ParseAuthToken(*stored); !token) {
        result = errors::Fail(token.error().Wrap("token解析错误: %s"));
      } else {
        result = std::make_shared<const AuthToken>(std::move(*token));
      }
      {
        std::lock_guard lock(store->mutex);
        if (result) store->tokens[project] = *result;
        if (auto slot = store->reads.find(project);
            slot != store->reads.end() && slot->second == read) {
          store->reads.erase(slot);
        }
      }
      read->result = std::move(result);
      read->done.Set();
    }).detach();
  }
  // A job waits no longer than its own deadline; the read goes on for the others.
  const auto end = CurrentDeadline().value_or(std::chrono::steady_clock::time_point::max());
  const bool time_left = std::chrono::steady_clock::now() < end;
  if (!read->done.Wait(end)) {
    metrics::TokenLookup(metrics::TokenSource::kError);
    return errors::Fail(
        errors::New(time_left ? "token查询错误: job deadline reached while waiting for Redis"
                              : "token查询错误: job deadline reached before the request")
            .AsUnavailable());
  }
  const auto& result = *read->result;
  metrics::TokenLookup(result ? metrics::TokenSource::kRedis : metrics::TokenSource::kError);
  return result;
}

void PlatformClient::ForgetToken(const Grant& grant) {
  std::lock_guard lock(store_->mutex);
  auto cached = store_->tokens.find(grant.field);
  if (cached != store_->tokens.end() && cached->second == grant.token) store_->tokens.erase(cached);
}

errors::Result<PlatformClient::Grant> PlatformClient::Authorize(Headers& headers,
                                                                FixedHeaders fixed) {
  // Only the exact lower-case name counts; an empty value is a project id too.
  auto given = headers.find(kProjectHeader);
  if (given == headers.end()) {
    given = headers.emplace(kProjectHeader, kDefaultProject).first;
  }
  auto token = FindToken(given->second);
  if (!token) return errors::Fail(token.error());
  for (const auto& [name, value] : fixed_headers_) {
    if (fixed == FixedHeaders::kReplaceCaller) {
      headers[name] = value;
    } else {
      headers.try_emplace(name, value);
    }
  }
  headers["Authorization"] = (*token)->TokenType + " " + (*token)->AccessToken;
  return Grant{.field = given->second, .token = std::move(*token)};
}

errors::Result<Response> PlatformClient::Exchange(Method method, const Url& url,
                                                  const Headers& headers, const Body* data,
                                                  json::Value* result,
                                                  std::chrono::milliseconds timeout,
                                                  const Grant& grant) {
  auto lines = headerLines(headers);
  if (!lines) return errors::Fail(lines.error());
  std::string body;
  const bool has_body = data != nullptr && !data->is_null();
  if (has_body) {
    auto encoded = encodeBody(*data);
    if (!encoded) return errors::Fail(encoded.error());
    body = std::move(*encoded);
  }
  HttpRequest request{
      .method = methodName(static_cast<int>(method)),
      .url = UrlText(url),
      .header_lines = std::move(*lines),
      .body = has_body ? &body : nullptr,
      .timeout = timeout,
  };
  const metrics::Stopwatch watch;
  auto response = transport_.Exchange(request);
  metrics::PlatformRequest(request.method, response ? response->status_code : 0, watch);
  if (!response) return response;
  if (response->status_code == 401) ForgetToken(grant);
  // A body of JSON that the writer made (not a text or bytes sent as given).
  const bool written = has_body && !data->is_string() && !data->is_binary();
  auto decoded = DecodeReply(*response, result, written ? std::string_view(body) : "");
  if (!decoded) return errors::Fail(decoded.error());
  return response;
}

std::chrono::milliseconds RequestTimeLimit(const Config& cfg) {
  const std::int64_t seconds = cfg.Timeout == 0 ? kDefaultTimeoutSeconds : cfg.Timeout;
  if (seconds < 0) return std::chrono::milliseconds(0);
  if (seconds > LLONG_MAX / 1000) return std::chrono::milliseconds(LLONG_MAX);
  return std::chrono::seconds(seconds);
}

errors::Result<Response> PlatformClient::Perform(Method method, const Url& url, Headers& headers,
                                                 const Body* data, json::Value* result) {
  auto grant = Authorize(headers, FixedHeaders::kKeepCaller);
  if (!grant) return errors::Fail(grant.error());
  return Exchange(method, url, headers, data, result, RequestTimeLimit(cfg_), *grant);
}

namespace {
errors::Status judge(errors::Result<Response> response) {
  if (!response) return errors::Fail(response.error());
  if (!IsSuccessStatus(response->status_code)) return errors::Fail(ReplyError(*response));
  return errors::Ok();
}
}  // namespace

errors::Status PlatformClient::Get(const Url& url, Headers& headers, json::Value* result) {
  return judge(Perform(Method::kGet, url, headers, nullptr, result));
}
errors::Status PlatformClient::Post(const Url& url, Headers& headers, const Body& data,
                                    json::Value* result) {
  return judge(Perform(Method::kPost, url, headers, &data, result));
}
errors::Status PlatformClient::Put(const Url& url, Headers& headers, const Body& data,
                                   json::Value* result) {
  return judge(Perform(Method::kPut, url, headers, &data, result));
}
errors::Status PlatformClient::Patch(const Url& url, Headers& headers, const Body& data,
                                     json::Value* result) {
  return judge(Perform(Method::kPatch, url, headers, &data, result));
}
errors::Status PlatformClient::Delete(const Url& url, Headers& headers, json::Value* result) {
  return judge(Perform(Method::kDelete, url, headers, nullptr, result));
}
errors::Result<Response> PlatformClient::GetResp(const Url& url, Headers& headers,
                                                 json::Value* result) {
  return Perform(Method::kGet, url, headers, nullptr, result);
}
errors::Result<Response> PlatformClient::PostResp(const Url& url, Headers& headers,
                                                  const Body& data, json::Value* result) {
  return Perform(Method::kPost, url, headers, &data, result);
}
errors::Result<Response> PlatformClient::PutResp(const Url& url, Headers& headers, const Body& data,
                                                 json::Value* result) {
  return Perform(Method::kPut, url, headers, &data, result);
}
errors::Result<Response> PlatformClient::PatchResp(const Url& url, Headers& headers,
                                                   const Body& data, json::Value* result) {
  return Perform(Method::kPatch, url, headers, &data, result);
}
errors::Result<Response> PlatformClient::DeleteResp(const Url& url, Headers& headers,
                                                    json::Value* result) {
  return Perform(Method::kDelete, url, headers, nullptr, result);
}

}  // namespace fennick::api
