// No secret the service handles reaches any of its outputs: the Redis
// password, the platform access tokens read from Redis, the OAuth client secret
// and the bearer token it obtains for the gateway. The service runs at the most
// verbose level in both line forms through saved, re-activated and failed jobs,
// with the configuration print-out on; the log, standard output, standard error
// and the FailJob messages are searched.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "service/util/json/json.h"
#include "tests/support/http/recording_server.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr char kClientSecret[] = "e2e-oauth-client-secret-5d8e";
constexpr char kGatewayToken[] = "e2e-gateway-bearer-token-c47b";
// A project whose stored token was cut off in the middle of its value.
constexpr char kCutProject[] = "p2";
constexpr char kCutToken[] = "e2e-cut-access-token-0a9f";

Value headersWithConfig(const std::string& config) { return Value{{"config", config}}; }

struct Output {
  std::string name;
  std::string text;
};

TEST(Secrets, NoSecretInAnyOutputAtTheMostVerboseLevel) {
  auto token_endpoint = RecordingServer::Start();
  ASSERT_NE(token_endpoint, nullptr);
  token_endpoint->Reply({.body = std::string(R"({"access_token":")") + kGatewayToken +
                                 R"(","token_type":"Bearer","expires_in":3600})"});

  const std::vector<std::string> secrets = {kRedisPassword, kAccessToken, kClientSecret,
                                            kGatewayToken, kCutToken};
  const Value good = headersWithConfig(R"({"t":"${name}","at":"${#$time}"})");
  const Value vars = Value{{"#project", kProject}, {"name", "x"}};

  struct Form {
    std::string format;
    std::string output;
  };
  for (const Form& form : {Form{"text", "file"}, Form{"json", "stdout"}, Form{"text", "stderr"}}) {
    SCOPED_TRACE(form.format + " to " + form.output);
    token_endpoint->ClearRequests();
    const std::string cache_dir = MakeTempDir("fennick-secrets");

    ServiceOptions options;
    options.log_level = 6;
    options.log_format = form.format;
    options.log_output = form.output;
    options.print_config = true;
    options.env = {
        {"ZEEBE_CLIENT_ID", "fennick"},
        {"ZEEBE_CLIENT_SECRET", kClientSecret},
        {"ZEEBE_AUTHORIZATION_SERVER_URL", "http://" + token_endpoint->host() + "/oauth/token"},
        {"ZEEBE_CLIENT_CONFIG_PATH", cache_dir + "/credentials.json"}};
    // The saved job is handed out again and found to exist.
    options.sim_args = {"--accept-token", kGatewayToken,        "--job-timeout-ms",
                        "1000",           "--max-long-poll-ms", "500"};
    options.jobs = Value::array({
        MakeJob(301, good, vars),
        MakeJob(302, Value::object(), vars),
        MakeJob(303, good, Value{{"#project", "nobody"}, {"name", "x"}}),
        MakeJob(304, good, Value{{"#project", kCutProject}, {"name", "x"}}),
        MakeJob(305, good, vars),
    });
    options.faults = {Value{{"path", "flow/flowTask/305"}, {"method", "GET"}, {"status", 500}}};
    options.stored_tokens = {
        {kCutProject, std::string(R"({"tokenType":"Bearer","accessToken":")") + kCutToken}};
    auto run = ServiceRun::Start(options);
    ASSERT_NE(run, nullptr);

    // Four failing jobs, three FailJobs each; one save, then its re-activation.
    const bool done = run->WaitFor(12, 1, 30s);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(run->Terminate(), 0);
    ASSERT_TRUE(done) << run->Log() << run->service().Stdout() << run->service().Stderr();

    std::vector<Output> outputs = {{"log file", form.output == "file" ? run->Log() : ""},
                                   {"stdout", run->service().Stdout()},
                                   {"stderr", run->service().Stderr()}};
    for (const Value& f : run->FailJobs()) {
      outputs.push_back({"FailJob " + std::to_string(f["jobKey"].get<std::int64_t>()),
                         f["errorMessage"].get<std::string>()});
    }
    for (const Output& output : outputs) {
      for (const std::string& secret : secrets) {
        EXPECT_EQ(output.text.find(secret), std::string::npos)
            << secret << " in " << output.name << ":\n"
            << output.text;
      }
    }

    // Every secret was in use, so its absence means something.
    const auto token_requests = token_endpoint->Requests();
    ASSERT_FALSE(token_requests.empty());
    EXPECT_NE(token_requests.front().body.find(kClientSecret), std::string::npos)
        << token_requests.front().body;
    for (const Value& call : run->sim().Records("ActivateJobs"))
      EXPECT_EQ(call["auth"], "accepted");
    EXPECT_EQ(run->Saves().size(), 1u);
    EXPECT_GE(run->platform().Requests("GET", "/flow/flowTask/301").size(), 2u);
    // The print-out went out, with the password's place kept.
    const std::string& stdout_text = outputs[1].text;
    EXPECT_NE(stdout_text.find("\"Password\""), std::string::npos) << stdout_text;
    // The log carries the most verbose lines (the job's variables), and the
    // failures that quote the cut token's parse error.
    const std::string log = outputs[0].text + outputs[1].text + outputs[2].text;
    EXPECT_NE(log.find("变量数据"), std::string::npos);
    EXPECT_NE(log.find("token解析错误"), std::string::npos);
    std::error_code ec;
    std::filesystem::remove_all(cache_dir, ec);
  }
}

}  // namespace
}  // namespace fennick::testsupport
