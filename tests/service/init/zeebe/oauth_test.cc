// OAuth client credentials against a small token endpoint and the simulator,
// which accepts only one token.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "service/init/zeebe/job.h"
#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/zeebe.h"
#include "tests/service/init/zeebe/zeebe_test_util.h"
#include "tests/support/gateway/gateway_sim.h"
#include "tests/support/net/free_port.h"

namespace fennick::zeebe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvOf;
using testing::StderrCapture;
using testing::WaitUntil;
using testsupport::GatewaySim;

// Every client gets this secret through env(), and the tests search error text and stderr for it,
// so the value must not occur in any ordinary message.
constexpr const char* kSecret = "s3cr3t-value";

// A token endpoint on a loopback port that answers from a list of replies (the
// last one repeats) and keeps every request.
class TokenEndpoint {
 public:
  // One canned answer. The body goes out as application/json whatever the status, so an error
  // reply can carry JSON too.
  struct Reply {
    int status = 200;
    std::string body;
  };
  // Lifetime in whole seconds. It forwards to the string overload, so token("token-2", 1) yields a
  // reply with "expires_in":1.
  static Reply token(const std::string& value, int expires_in = 3600) {
    return token(value, std::to_string(expires_in));
  }
  // `expires_in` as written in the JSON reply.
  static Reply token(const std::string& value, const std::string& expires_in) {
    // The lifetime is pasted in without quotes, so "1e300" reaches the client as a JSON number
    // that no int parameter could carry. Nothing is escaped, so the value must not contain quotes
    // or backslashes.
    return {200, R"({"access_token":")" + value + R"(","token_type":"bearer","expires_in":)" +
                     expires_in + "}"};
  }

  // The list must hold at least one reply, because the handler takes the index min(requests,
  // replies) - 1, which has no valid value for an empty list.
  explicit TokenEndpoint(std::vector<Reply> replies) : replies_(std::move(replies)) {
    server_.Post("/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      std::chrono::milliseconds delay{0};
      Reply reply;
      {
        // Recording the request and choosing its reply happen under one lock, so requests that
        // arrive together still get separate places in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(req.params);
        content_types_.push_back(req.get_header_value("Content-Type"));
        // The current request is already recorded, so the count is at least 1. With two replies,
        // requests 1, 2 and 3 get the indexes 0, 1 and 1.
        reply = replies_[std::min(requests_.size(), replies_.size()) - 1];
        delay = delay_;
      }
      // The sleep comes after the lock is released, so a test can call requests() while a reply is
      // being held back.
      std::this_thread::sleep_for(delay);
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    // Binding before the thread starts means that port_ is settled when the constructor returns
    // and url() can be used at once.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits up to 500 times 10 ms, 5 seconds in all, for the server to report that it is running,
    // so that neither a first request nor an early stop() gets ahead of it.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~TokenEndpoint() {
    // stop() makes listen_after_bind() return, which lets the join finish. Destroying a thread
    // that is still joinable would end the process.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/oauth/token"; }
  // Returns a copy made under the lock, so the caller can look through it while the server goes on
  // recording.
  std::vector<httplib::Params> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Runs parallel to requests(): the entry at an index belongs to the request at the same index.
  std::vector<std::string> content_types() {
    std::lock_guard lock(mu_);
    return content_types_;
  }
  // Applies to requests that arrive from now on, since the handler reads the delay when it records
  // a request.
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards requests_, content_types_ and delay_, which server and test threads share. The handler
  // reads replies_ under it as well, though that list does not change after construction.
  std::mutex mu_;
  std::vector<Reply> replies_;
  std::vector<httplib::Params> requests_;
  std::vector<std::string> content_types_;
  std::chrono::milliseconds delay_{0};
};

// An absent parameter gives a marker instead of an empty string, so a failed comparison tells it
// apart from a parameter that was sent empty.
std::string param(const httplib::Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? "<missing>" : it->second;
}

// Each test gets its own directory and simulator, so a token cached by one test cannot reach
// another. A test picks its outcome by what its endpoint hands out: the simulator rejects token-1
// and accepts token-2.
class OAuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zeebe-oauth-XXXXXX").string();
    // mkdtemp writes the final name over the X characters in place, so it needs a mutable string,
    // and tmpl holds the real path afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    sim_ = GatewaySim::Start({R"([{"key": 1, "type": "fillin", "retries": 3}])",
                              {"--accept-token", "token-2", "--max-long-poll-ms", "200"}});
    ASSERT_TRUE(sim_);
  }
  void TearDown() override {
    // The worker stops before the cleanups of the client it came from. Tests that close the worker
    // themselves leave worker_ set, so Close and AwaitClose run a second time here. The token
    // endpoint is a local of the test body and is already gone.
    if (worker_) {
      worker_->Close();
      worker_->AwaitClose();
    }
    // The cleanups run before the directory is removed, because the clients keep their token cache
    // in it.
    for (auto& cleanup : cleanups_) cleanup();
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env(const TokenEndpoint& endpoint) {
    return env(endpoint.url());
  }
  // The cache path lies in the fixture's directory, so two clients made in one test share a cache
  // file.
  std::map<std::string, std::string> env(const std::string& token_url) {
    return {{"ZEEBE_CLIENT_ID", "fennick"},
            {"ZEEBE_CLIENT_SECRET", kSecret},
            {"ZEEBE_AUTHORIZATION_SERVER_URL", token_url},
            {"ZEEBE_CLIENT_CONFIG_PATH", cachePath()}};
  }
  // An error is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
  // value. Callers therefore check the returned pointer themselves. The cleanup is kept until
  // TearDown even if the client is dropped.
  std::shared_ptr<Client> connect(const std::map<std::string, std::string>& vars,
                                  bool plaintext = true) {
    auto made = NewZeebe(testing::ZeebeAt(sim_->address(), plaintext), EnvOf(vars));
    EXPECT_FALSE(made.error) << made.error->Message();
    if (made.cleanup) cleanups_.push_back(made.cleanup);
    return made.client;
  }
  std::string cachePath() const { return dir_ + "/credentials.json"; }
  // Lists how the simulator judged the token of each recorded FailJob call, in recorded order, as
  // "accepted" or "rejected".
  std::vector<std::string> failAuth() {
    std::vector<std::string> auth;
    for (auto& record : sim_->Records("FailJob")) auth.push_back(record["auth"]);
    return auth;
  }
  // Key and retries match the one job the simulator is started with.
  static Job job1() {
    Job job;
    job.Key = 1;
    job.Retries = 3;
    return job;
  }

  std::string dir_;
  std::unique_ptr<GatewaySim> sim_;
  std::vector<std::function<void()>> cleanups_;
  std::unique_ptr<JobWorker> worker_;
};

// Both tokens last 3600 seconds, so the second fetch comes from the gateway's refusal and not from
// expiry. The caller sees a single successful call, while the gateway records two.
TEST_F(OAuthTest, RefreshesTheTokenAfterUnauthenticatedAndRepeatsOnce) {
  TokenEndpoint endpoint({TokenEndpoint::token("token-1"), TokenEndpoint::token("token-2")});
  auto client = connect(env(endpoint));
  ASSERT_TRUE(client);
  auto sent = FailJob(*client, job1(), "%s", "x");
  ASSERT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(failAuth(), (std::vector<std::string>{"rejected", "accepted"}));

  auto requests = endpoint.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(param(requests[0], "grant_type"), "client_credentials");
  EXPECT_EQ(param(requests[0], "client_id"), "fennick");
  EXPECT_EQ(param(requests[0], "client_secret"), kSecret);
  // The audience is the gateway address up to its last colon.
  EXPECT_EQ(param(requests[0], "audience"), "127.0.0.1");
  EXPECT_EQ(endpoint.content_types()[0], "application/x-www-form-urlencoded");
}

// The only reply repeats, so the refresh brings token-1 again. Sending the call once more could
// not end differently, which is why two token requests go with just one gateway call.
TEST_F(OAuthTest, DoesNotRepeatWhenTheRefreshedTokenIsTheSame) {
  TokenEndpoint endpoint({TokenEndpoint::token("token-1")});
  auto client = connect(env(endpoint));
  ASSERT_TRUE(client);
  auto sent = FailJob(*client, job1(), "%s", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "fail job 1: rpc error: code = Unauthenticated desc = invalid or missing token");
  EXPECT_EQ(failAuth(), (std::vector<std::string>{"rejected"}));
  EXPECT_EQ(endpoint.requests().size(), 2u);
}

TEST_F(OAuthTest, WorkerReopensTheStreamWithTheRefreshedToken) {
  TokenEndpoint endpoint({TokenEndpoint::token("token-1"), TokenEndpoint::token("token-2")});
  auto client = connect(env(endpoint));
  ASSERT_TRUE(client);
  StderrCapture err;
  // The handler holds its own share of the counter, so the counter stays valid if a failed
  // assertion leaves the test before the worker is closed.
  auto handled = std::make_shared<std::atomic<int>>(0);
  worker_ = client->OpenJobWorker("fillin", [handled](JobClient&, const Job&) { ++*handled; });
  ASSERT_TRUE(WaitUntil([&] { return *handled == 1; }, 5s));
  auto requests = sim_->Records("ActivateJobs");
  // The worker goes on polling after the job is handled, so there may be more than two
  // activations. The first two show the refusal and the reopened stream.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0]["auth"], "rejected");
  EXPECT_EQ(requests[1]["auth"], "accepted");
  worker_->Close();
  worker_->AwaitClose();
  err.Restore();
  // A refusal that the refreshed token cures must print nothing. The text is read after the worker
  // has closed, so late output would be caught too.
  EXPECT_EQ(err.Text(), "");
}

TEST_F(OAuthTest, ReportsAStreamThatCannotBeReopenedAndNeverShowsTheSecret) {
  // The refreshed token is already too close to its expiry to be used, and the
  // endpoint fails from then on.
  TokenEndpoint endpoint({TokenEndpoint::token("token-1"),
                          TokenEndpoint::token("token-2", 1),
                          {500, R"({"error":"server_error"})"}});
  auto client = connect(env(endpoint));
  ASSERT_TRUE(client);
  StderrCapture err;
  worker_ = client->OpenJobWorker("fillin", [](JobClient&, const Job&) {});
  // The same fetch failure, status 500 from the third token request on, is expected under two
  // prefixes: one for reopening a stream, one for the worker opening a new one.
  const std::string reopen =
      "Failed to reopen job polling stream: failed to fetch OAuth token: token endpoint answered "
      "status 500";
  const std::string open =
      "worker 'default' failed to open job stream: failed to fetch OAuth token: token endpoint "
      "answered status 500";
  // The two messages may appear at different times and in either order, so the whole captured text
  // is searched again until both are there.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string text = err.Text();
        return text.find(reopen) != std::string::npos && text.find(open) != std::string::npos;
      },
      5s))
      << err.Text();
  worker_->Close();
  worker_->AwaitClose();
  err.Restore();
  EXPECT_EQ(err.Text().find(kSecret), std::string::npos);
  // The prefix with its hyphen covers token-1 and token-2 but does not match the words "token
  // endpoint" in the expected messages.
  EXPECT_EQ(err.Text().find("token-"), std::string::npos);
}

TEST_F(OAuthTest, CachesTokensInAPrivateFileAndReusesThem) {
  TokenEndpoint endpoint({TokenEndpoint::token("token-2")});
  auto first = connect(env(endpoint));
  ASSERT_TRUE(first);
  ASSERT_TRUE(FailJob(*first, job1(), "%s", "x"));
  ASSERT_EQ(endpoint.requests().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A new client (a restarted service) takes the token from the cache.
  auto second = connect(env(endpoint));
  ASSERT_TRUE(second);
  ASSERT_TRUE(FailJob(*second, job1(), "%s", "y"));
  EXPECT_EQ(endpoint.requests().size(), 1u);
  EXPECT_EQ(failAuth(), (std::vector<std::string>{"accepted", "accepted"}));
}

TEST_F(OAuthTest, WarnsAboutCredentialsOverPlaintextOnly) {
  TokenEndpoint endpoint({TokenEndpoint::token("token-2")});
  StderrCapture err;
  // The secure client comes first, so the capture must still be empty here and the single line
  // found later belongs to the plaintext client.
  connect(env(endpoint), /*plaintext=*/false);
  EXPECT_EQ(err.Text(), "");
  connect(env(endpoint), /*plaintext=*/true);
  err.Restore();
  auto lines = err.Lines();
  ASSERT_EQ(lines.size(), 1u) << err.Text();
  EXPECT_TRUE(lines[0].ends_with(
      " Warning: The configured security level does not guarantee that the credentials will be "
      "confidential. If this unintentional, please enable transport security."))
      << lines[0];
  EXPECT_EQ(endpoint.requests().size(), 0u);  // no token is fetched before the first call
}

TEST_F(OAuthTest, TokenRequestFailuresEndTheCall) {
  // Nothing listens on the endpoint's port.
  auto client = connect(
      env("http://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/oauth/token"));
  ASSERT_TRUE(client);
  auto sent = FailJob(*client, job1(), "%s", "x");
  ASSERT_FALSE(sent);
  // rfind with position 0 tests for a prefix. The rest of the message depends on how the
  // connection failed and is left open.
  EXPECT_EQ(sent.error().Message().rfind("fail job 1: failed to fetch OAuth token: ", 0), 0u)
      << sent.error().Message();
  EXPECT_EQ(sent.error().Message().find(kSecret), std::string::npos);
  // Without a token the call must end before it reaches the gateway.
  EXPECT_TRUE(sim_->Records("FailJob").empty());
}

TEST_F(OAuthTest, TokenRequestsTimeOut) {
  TokenEndpoint endpoint({TokenEndpoint::token("token-2")});
  endpoint.set_delay(1500ms);
  auto vars = env(endpoint);
  // The value is in milliseconds, so the client gives up after 200 ms while the endpoint holds its
  // reply for 1500 ms.
  vars["ZEEBE_AUTH_REQUEST_TIMEOUT"] = "200";
  auto client = connect(vars);
  ASSERT_TRUE(client);
  auto sent = FailJob(*client, job1(), "%s", "x");
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().Message().find("timed out"), std::string::npos) << sent.error().Message();
}

TEST_F(OAuthTest, HugeTokenLifetimesDoNotMakeTheTokenLookExpired) {
  // Huge lifetimes used to overflow the clock, so the token looked expired and
  // was fetched again for every call.
  for (const char* expires_in : {"3600", "1e11", "1e300"}) {
    SCOPED_TRACE(expires_in);
    TokenEndpoint endpoint({TokenEndpoint::token("token-2", expires_in)});
    auto vars = env(endpoint);
    vars.erase("ZEEBE_CLIENT_CONFIG_PATH");  // no cache file: every fetch is seen
    auto client = connect(vars);
    ASSERT_TRUE(client);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(FailJob(*client, job1(), "%s", "x"));
    // Three calls with one fetch show that the token was kept. Each round has its own endpoint, so
    // the count starts from zero.
    EXPECT_EQ(endpoint.requests().size(), 1u);
  }
}

TEST_F(OAuthTest, GatewayRefusingEveryTokenGetsAtMostOneRefreshPerInterval) {
  // The endpoint hands out token-1 only, which the gateway refuses.
  TokenEndpoint endpoint({TokenEndpoint::token("token-1")});
  auto client = connect(env(endpoint));
  ASSERT_TRUE(client);
  StderrCapture err;
  worker_ = client->OpenJobWorker("fillin", [](JobClient&, const Job&) {});
  // Two seconds of activations every 100 ms, all refused, within one interval.
  ASSERT_TRUE(WaitUntil([&] { return sim_->Records("ActivateJobs").size() >= 10; }, 5s));
  std::this_thread::sleep_for(1s);
  worker_->Close();
  worker_->AwaitClose();
  err.Restore();
  // The count below holds only if the whole run fits in one refresh interval. This stops the test
  // with a clear reason if the constant is ever made shorter.
  ASSERT_LT(std::chrono::seconds(2), kMinRefreshInterval);
  // The first fetch, then one refresh after the first refusal.
  EXPECT_EQ(endpoint.requests().size(), 2u) << sim_->Records("ActivateJobs").size() << " calls";
  // Many refused calls are needed for the count above to mean anything, since two fetches for two
  // calls would not show a limit.
  EXPECT_GE(sim_->Records("ActivateJobs").size(), 10u);
}

TEST_F(OAuthTest, OversizedTokenReplyIsRefused) {
  // A well-formed reply that the gateway would accept, but twice the limit long.
  const std::string padding(2 * kMaxTokenReplyBytes, 'p');
  TokenEndpoint endpoint(
      {{200, R"({"access_token":"token-2","token_type":"bearer","pad":")" + padding + "\"}"}});
  auto client = connect(env(endpoint));
  ASSERT_TRUE(client);
  auto sent = FailJob(*client, job1(), "%s", "x");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "fail job 1: failed to fetch OAuth token: token endpoint reply exceeds 1048576 bytes");
  EXPECT_TRUE(sim_->Records("FailJob").empty());
}

}  // namespace
}  // namespace fennick::zeebe
