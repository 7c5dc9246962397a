// A real redis-server holding the "authToken" hash and a recording HTTP server
// standing in for the platform, shared by the API client tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "service/api/client.h"
#include "service/api/platform_client.h"
#include "service/config/config.h"
#include "service/init/redisdb/redisdb.h"
#include "service/util/json/json.h"
#include "tests/support/http/recording_server.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::api {

// Provides the servers, tokens and clients that the API tests are built on. The servers and the
// Redis client are static and live for a whole suite, while SetUp brings the tokens, the recorded
// requests and the canned reply back to a known state before each test. A test then stores tokens,
// makes a client for the recording server's host and reads back what that server received.
class ApiTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    redis_server_ = testsupport::RedisServer::Start();
    ASSERT_NE(redis_server_, nullptr);
    config::Redis cfg;
    cfg.Addrs = {redis_server_->address()};
    auto db = redisdb::NewRedisDB(cfg);
    ASSERT_FALSE(db.error.has_value()) << db.error->Message();
    redis_ = db.client;
    redis_cleanup_ = db.cleanup;
    http_ = testsupport::RecordingServer::Start();
    ASSERT_NE(http_, nullptr);
  }

  // Releases in reverse order of use: the fixture's Redis client goes before the cleanup that came
  // with it, and the server it talks to goes last.
  static void TearDownTestSuite() {
    http_.reset();
    redis_.reset();
    if (redis_cleanup_) redis_cleanup_();
    redis_cleanup_ = nullptr;
    redis_server_.reset();
  }

  void SetUp() override {
    // http_ is started last in SetUpTestSuite, so a non-null value also shows that the Redis steps
    // before it succeeded.
    ASSERT_NE(http_, nullptr);
    redis_server_->Cli({"DEL", "authToken"});
    http_->ClearRequests();
    http_->Reply({});
    StoreToken("p1", "Bearer", Now() + 3600, "token-p1");
  }

  // Whole seconds since the epoch, the unit in which expiresAt is stored.
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static void StoreRawToken(const std::string& field, const std::string& value) {
    redis_server_->Cli({"HSET", "authToken", field, value});
  }

  static void StoreToken(const std::string& field, const std::string& type, std::int64_t expires_at,
                         const std::string& access) {
    json::Value token = {{"tokenType", type}, {"expiresAt", expires_at}, {"accessToken", access}};
    StoreRawToken(field, *json::Marshal(token));
  }

  static Config ConfigFor(const std::string& host, std::int64_t timeout = 0) {
    Config cfg;
    cfg.Host = host;
    cfg.Timeout = timeout;
    return cfg;
  }

  static std::shared_ptr<Client> MakeClient(std::int64_t timeout = 0, ClientOptions options = {}) {
    return NewClient(redis_, ConfigFor(http_->host(), timeout), std::move(options));
  }

  static Headers ProjectHeaders(const std::string& project = "p1") {
    return {{"x-request-project", project}};
  }

  // The host of a loopback port that was free a moment ago: nothing listens there.
  static std::string ClosedHost() {
    // This local server is destroyed on return, which gives up the port named in the returned
    // host.
    auto closed = testsupport::RecordingServer::Start();
    if (closed == nullptr) return "127.0.0.1:1";
    return closed->host();
  }

  // Runs `call` with fresh project headers and returns the one request it sent.
  template <typename Call>
  static testsupport::RecordedRequest SendOne(Client& client, const Call& call) {
    // Drops earlier requests, so that the count of one below concerns this call alone.
    http_->ClearRequests();
    Headers headers = ProjectHeaders();
    auto status = call(client, headers);
    EXPECT_TRUE(status.has_value()) << status.error().Message();
    auto requests = http_->Requests();
    EXPECT_EQ(requests.size(), 1u);
    // EXPECT lets the function go on after a failure, so an empty list must not be indexed.
    return requests.empty() ? testsupport::RecordedRequest{} : requests[0];
  }

  static Url UrlOf(const std::string& path, const std::string& raw_query = "") {
    Url url;
    url.scheme = "http";
    url.host = http_->host();
    url.path = path;
    url.raw_query = raw_query;
    return url;
  }

  // inline lets the header define these members itself, even when several test files include it.
  inline static std::unique_ptr<testsupport::RedisServer> redis_server_;
  inline static std::shared_ptr<redisdb::Client> redis_;
  inline static std::function<void()> redis_cleanup_;
  inline static std::unique_ptr<testsupport::RecordingServer> http_;
};

}  // namespace fennick::api
