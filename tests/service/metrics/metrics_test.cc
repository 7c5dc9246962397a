// The metrics recorder and its listener: what the calls record, how the text
// exposition reads through a real HTTP GET, and the health and readiness
// answers against a real redis-server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "internal/app/injector.h"
#include "service/init/redisdb/redisdb.h"
#include "service/metrics/metrics.h"
#include "service/metrics/process_collector.h"
#include "service/metrics/recorder.h"
#include "service/metrics/server.h"
#include "tests/support/http/recording_server.h"
#include "tests/support/metrics/scrape.h"
#include "tests/support/redis/redis_server.h"

namespace fennick::metrics {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testsupport::HttpGet;
using testsupport::Sample;

// Starts a listener on port 0, which lets the system choose a free port, so callers must ask
// port() for the real one. On failure it records the error and returns null, which callers have to
// check before use.
std::unique_ptr<Server> startServer(std::function<errors::Status()> ping = {},
                                    std::chrono::milliseconds interval = 5000ms) {
  auto server =
      Server::Start({.address = "127.0.0.1:0", .ping = std::move(ping), .ping_interval = interval});
  // The streamed part of a gtest check runs only when the check fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(server.has_value()) << server.error().Message();
  return server ? std::move(*server) : nullptr;
}

// The port is parsed as a number and written out again, which is why 09464 comes back as 9464. An
// empty host leaves the port alone, and 65536 is one past the largest port. Suffixes, lists and
// blanks are refused here, before the text can reach the web server with a meaning of its own.
TEST(ListeningPortTest, AcceptsHostAndDecimalPortOnly) {
  struct Case {
    std::string address;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1:9464"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {":9464", "9464"},  // every interface
      {"[::1]:9464", "[::1]:9464"},
      {"127.0.0.1:09464", "127.0.0.1:9464"},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:-1", ""},
      {"127.0.0.1:9464s", ""},  // CivetWeb would read "s" as TLS
      {"127.0.0.1:9464r", ""},
      {"127.0.0.1:1,127.0.0.1:2", ""},  // CivetWeb would listen twice
      {"a b:80", ""},
  };
  for (const Case& c : cases) {
    auto port = ListeningPort(c.address);
    if (c.want.empty()) {
      // The port is dereferenced only when the check has failed, which is when it holds a value.
      EXPECT_FALSE(port.has_value()) << c.address << " gave " << *port;
    } else {
      ASSERT_TRUE(port.has_value()) << c.address << ": " << port.error().Message();
      EXPECT_EQ(*port, c.want) << c.address;
    }
  }
}

// Steps are recognised by how the message begins. "变量替换错误: 查询错误" is therefore "convert", whatever
// the inner error says, and text that matches no known beginning becomes "other". These names end
// up as the step label on failed jobs.
TEST(StepOfTest, NamesThePipelineStepFromItsMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"获取header错误: json: unexpected end", "headers"},
      {"未找到配置字段", "config"},
      {"转换配置信息错误: invalid character", "config"},
      {"获取变量错误: not an object", "variables"},
      {"未找到项目ID", "project"},
      {"根据jobKey查询任务错误: GET \"http://x\": refused", "lookup"},
      {"变量替换错误: 查询错误", "convert"},
      {"handler错误: 转换数据格式非对象", "record"},
      {"保存任务错误: 请求状态:500", "save"},
      {"std::bad_alloc", "other"},
      {"", "other"},
      {"x 保存任务错误: inner", "other"},  // only the outermost message counts
  };
  for (const auto& [message, step] : cases) EXPECT_EQ(StepOf(message), step) << message;
}

TEST(ProcessCollectorTest, ReadsCpuAndMemoryFromProcTexts) {
  // The command name may hold blanks and parentheses; fields count from its end.
  const std::string stat =
      "4242 (a) b (c)) S 1 4242 4242 0 -1 4194560 500 0 0 0 250 150 0 0 20 0 7 0 100 "
      "1000000 300 18446744073709551615\n";
  EXPECT_EQ(CpuSecondsFromStat(stat, 100), 4.0);  // (250 + 150) / 100
  // Text that is cut short or has no closing parenthesis gives no value instead of a wrong one.
  EXPECT_EQ(CpuSecondsFromStat("4242 (a) S 1 2", 100), std::nullopt);
  EXPECT_EQ(CpuSecondsFromStat("no parenthesis", 100), std::nullopt);
  // With zero ticks per second there is nothing to divide by, so the answer is empty.
  EXPECT_EQ(CpuSecondsFromStat(stat, 0), std::nullopt);

  // VmHWM comes first in the text and must not be taken for VmRSS. The kB figure is multiplied by
  // 1024, so 1234 kB is 1263616 bytes.
  EXPECT_EQ(ResidentBytesFromStatus("Name:\tx\nVmHWM:\t    9000 kB\nVmRSS:\t    1234 kB\n"),
            1234.0 * 1024);
  // The last line counts even without a newline at its end.
  EXPECT_EQ(ResidentBytesFromStatus("VmRSS:\t12 kB"), 12.0 * 1024);
  EXPECT_EQ(ResidentBytesFromStatus("Name:\tx\nVmHWM:\t    9000 kB\n"), std::nullopt);
  EXPECT_EQ(ResidentBytesFromStatus("VmRSS:\tlots kB\n"), std::nullopt);

  // This process: both values present and plausible.
  const auto families = ProcessCollector().Collect();
  // Stops here if a family is missing, because the checks below index both.
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].name, "fennick_process_cpu_seconds_total");
  EXPECT_GE(families[0].metric.at(0).counter.value, 0.0);
  EXPECT_EQ(families[1].name, "fennick_process_resident_memory_bytes");
  // A bound of a million bytes also catches a kB figure passed on without conversion, unless the
  // process is huge.
  EXPECT_GT(families[1].metric.at(0).gauge.value, 1e6);
}

// The readiness rule on a recorder of its own, at chosen instants.
TEST(ReadinessTest, NeedsPollerRedisAndARecentAnswer) {
  using Clock = std::chrono::steady_clock;
  // One history of events and the answer expected from it. The reason is compared for ready cases
  // too, where it reads "ready".
  struct Case {
    std::string name;
    std::function<void(Recorder&)> events;
    std::chrono::seconds later;  // when asked, after the events
    bool ready;
    std::string reason;
  };
  // The long-poll length given here sets how old the last answer may grow before readiness is
  // lost.
  const auto poller = [](Recorder& r) { r.PollerStarted(10s); };
  const auto redisOk = [](Recorder& r) { r.RedisChecked(std::nullopt); };
  const auto answered = [](Recorder& r) { r.ActivationDone(true, 0, 0); };
  const auto failed = [](Recorder& r) { r.ActivationDone(true, 14, 0); };  // UNAVAILABLE
  // Joins steps into one function that runs them from left to right. The order matters, since an
  // answer before three failures means something else than one after them. The steps are captured
  // by copy, so the result can be kept in the table.
  const auto all = [](auto... steps) { return [=](Recorder& r) { (steps(r), ...); }; };
  // Answers with codes 4 and 8 count as the gateway responding, while a call that was not started
  // does not. Two failures after an answer are tolerated and the third is not. Three failures with
  // no answer before them are reported as failures, not as "no activation call answered yet".
  const Case cases[] = {
      {"no poller", all(redisOk, answered), 0s, false, "worker: the job poller is not running"},
      {"redis not checked", all(poller, answered), 0s, false, "redis: not checked yet"},
      {"redis failed", all(poller, answered, [](Recorder& r) { r.RedisChecked("refused\nx"); }), 0s,
       false, "redis: PING failed: refused x"},
      {"no answer yet", all(poller, redisOk), 0s, false,
       "gateway: no activation call answered yet"},
      {"answered", all(poller, redisOk, answered), 0s, true, "ready"},
      {"jobs", all(poller, redisOk, [](Recorder& r) { r.ActivationDone(true, 4, 2); }), 0s, true,
       "ready"},
      {"backpressure", all(poller, redisOk, [](Recorder& r) { r.ActivationDone(true, 8, 0); }), 0s,
       true, "ready"},
      {"not started", all(poller, redisOk, [](Recorder& r) { r.ActivationDone(false, 0, 0); }), 0s,
       false, "gateway: no activation call answered yet"},
      {"failing from the start", all(poller, redisOk, failed, failed, failed), 0s, false,
       "gateway: the last 3 activation calls failed"},
      {"two failures", all(poller, redisOk, answered, failed, failed), 0s, true, "ready"},
      {"three failures", all(poller, redisOk, answered, failed, failed, failed), 0s, false,
       "gateway: the last 3 activation calls failed"},
      {"answered again", all(poller, redisOk, answered, failed, failed, failed, answered), 0s, true,
       "ready"},
      // 3 long polls of 10 s plus 5 s.
      {"inside the window", all(poller, redisOk, answered), 34s, true, "ready"},
      {"past the window", all(poller, redisOk, answered), 36s, false,
       "gateway: no activation call answered for 36 s"},
      {"poller ended", all(poller, redisOk, answered, [](Recorder& r) { r.PollerEnded(); }), 0s,
       false, "worker: the job poller is not running"},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so failures and answers do not add up across the table.
    Recorder recorder("test");
    c.events(recorder);
    // The instant is passed in, so the window is tested without sleeping. It is 3 * 10 + 5 = 35 s;
    // asking at 34 and 36 leaves a second on each side for the time that really passes between the
    // events and this call.
    const Readiness got = recorder.Ready(Clock::now() + c.later);
    EXPECT_EQ(got.ready, c.ready) << c.name;
    EXPECT_EQ(got.reason, c.reason) << c.name;
  }
}

TEST(ServerTest, OffWithoutAnAddress) {
  // Without an address Serve still succeeds and returns a cleanup that can be called, so callers
  // need no special case for metrics being off.
  auto cleanup = Serve(config::Metrics{}, nullptr);
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_EQ(detail::Active(), nullptr);
  // The calls do nothing, and read no clock.
  EXPECT_EQ(Stopwatch().Elapsed().count(), 0);
  // Recording with no active recorder must be harmless, as the service makes these calls whether
  // or not metrics are on.
  JobFinished(Outcome::kSaved, 1);
  (*cleanup)();
}

TEST(ServerTest, ScrapeShowsWhatWasRecorded) {
  SetVersion("v3.0.1");
  auto server = startServer();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(server->port(), 0);

  // Job activation times are wall-clock milliseconds since the epoch, so a steady clock would not
  // do here.
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  // These five calls give one "jobs", one "empty", one "backpressure" and two "error" results: the
  // call that was not started and the one with code 14. Only the first adds to the polled jobs,
  // three of them.
  ActivationDone(true, 0, 3);
  ActivationDone(true, 0, 0);
  ActivationDone(true, 8, 0);
  ActivationDone(false, 0, 0);
  ActivationDone(true, 14, 0);
  JobsStreamed(1);
  JobsStreamed(1);
  StreamEnded(true);
  JobsQueued(5);
  JobsInHand(2);
  // About 1.5 s old, so it falls above the 1 s bucket and inside the 2.5 s one. The next job has
  // just been activated and falls inside both.
  JobFinished(Outcome::kSaved, now_ms - 1500);
  JobFinished(Outcome::kSaved, now_ms);
  JobFinished(Outcome::kExists, now_ms);
  JobFinished(Outcome::kLeftAlone, 0);  // no activation time: counted, not timed
  // The message is turned into the step label, "save" here and "project" below. The last argument
  // tells whether the request that reports the failure succeeded, which gives one "ok" and one
  // "error".
  JobFailed("保存任务错误: 请求状态:500", now_ms, true);
  JobFailed("未找到项目ID", now_ms, false);
  TokenLookup(TokenSource::kCache);
  TokenLookup(TokenSource::kCache);
  TokenLookup(TokenSource::kRedis);
  TokenLookup(TokenSource::kError);
  // One stopwatch serves all the requests, because only the number of timed requests is checked
  // and not their durations.
  const Stopwatch watch;
  PlatformRequest("GET", 200, watch);
  PlatformRequest("GET", 404, watch);
  PlatformRequest("POST", 503, watch);
  // Status 0 stands for a request without an HTTP answer and is counted under "error" instead of a
  // status class.
  PlatformRequest("POST", 0, watch);
  PlatformRequest("PATCH", 302, watch);

  const auto answer = HttpGet(server->port(), "/metrics");
  ASSERT_EQ(answer.status, 200);
  EXPECT_THAT(answer.content_type, StartsWith("text/plain"));
  const std::string& text = answer.body;
  // Histogram buckets are cumulative: le="2.5" holds both saved jobs and le="1" only the fresh
  // one. Rows with value 0 check that a series is exposed before its first event, so that a rate
  // over it has a starting point.
  const std::pair<std::string, double> want[] = {
      {R"(fennick_build_info{version="v3.0.1"})", 1},
      {R"(fennick_jobs_activated_total{source="poll"})", 3},
      {R"(fennick_jobs_activated_total{source="stream"})", 2},
      {R"(fennick_job_streams_total{result="ended"})", 1},
      {R"(fennick_job_streams_total{result="error"})", 0},
      {R"(fennick_activations_total{result="jobs"})", 1},
      {R"(fennick_activations_total{result="empty"})", 1},
      {R"(fennick_activations_total{result="backpressure"})", 1},
      {R"(fennick_activations_total{result="error"})", 2},
      {"fennick_jobs_queued", 5},
      {"fennick_jobs_in_hand", 2},
      {R"(fennick_jobs_finished_total{outcome="saved"})", 2},
      {R"(fennick_jobs_finished_total{outcome="exists"})", 1},
      {R"(fennick_jobs_finished_total{outcome="left_alone"})", 1},
      {R"(fennick_jobs_finished_total{outcome="failed",step="save"})", 1},
      {R"(fennick_jobs_finished_total{outcome="failed",step="project"})", 1},
      {R"(fennick_jobs_finished_total{outcome="failed",step="lookup"})", 0},
      {R"(fennick_job_duration_seconds_count{outcome="saved"})", 2},
      {R"(fennick_job_duration_seconds_bucket{outcome="saved",le="1"})", 1},
      {R"(fennick_job_duration_seconds_bucket{outcome="saved",le="2.5"})", 2},
      {R"(fennick_job_duration_seconds_count{outcome="left_alone"})", 0},
      {R"(fennick_job_duration_seconds_count{outcome="failed"})", 2},
      {R"(fennick_fail_job_requests_total{result="ok"})", 1},
      {R"(fennick_fail_job_requests_total{result="error"})", 1},
      {R"(fennick_token_lookups_total{result="cache"})", 2},
      {R"(fennick_token_lookups_total{result="redis"})", 1},
      {R"(fennick_token_lookups_total{result="error"})", 1},
      {R"(fennick_platform_requests_total{method="GET",status_class="2xx"})", 1},
      {R"(fennick_platform_requests_total{method="GET",status_class="4xx"})", 1},
      {R"(fennick_platform_requests_total{method="POST",status_class="5xx"})", 1},
      {R"(fennick_platform_requests_total{method="POST",status_class="error"})", 1},
      {R"(fennick_platform_requests_total{method="PATCH",status_class="3xx"})", 1},
      {R"(fennick_platform_request_duration_seconds_count{method="GET"})", 2},
      {R"(fennick_platform_request_duration_seconds_count{method="POST"})", 2},
  };
  for (const auto& [series, value] : want) {
    // Sample gives an optional, so a missing series does not equal 0 and fails the check.
    EXPECT_EQ(Sample(text, series), value) << series << "\n" << text;
  }
  EXPECT_THAT(text, HasSubstr("# TYPE fennick_jobs_finished_total counter"));
  EXPECT_THAT(text, HasSubstr("# TYPE fennick_job_duration_seconds histogram"));
  EXPECT_THAT(text, HasSubstr("# TYPE fennick_jobs_in_hand gauge"));
  EXPECT_GT(Sample(text, "fennick_process_resident_memory_bytes").value_or(0), 1e6);
  EXPECT_TRUE(Sample(text, "fennick_process_cpu_seconds_total").has_value()) << text;

  // Stopped: nothing listens and nothing records.
  const int port = server->port();
  // The port is read before this call so that the old address can still be tried. A status of 0
  // from HttpGet below means that no answer came.
  server->Stop();
  EXPECT_EQ(detail::Active(), nullptr);
  EXPECT_EQ(HttpGet(port, "/metrics").status, 0);
}

// Walks one running listener through the life of the service: no worker, worker started, first
// answer, Redis lost and back, gateway failing and back, worker ended. Each step builds on the
// state left by the one before, so they cannot be reordered freely.
TEST(ServerTest, HealthAndReadinessFollowTheWorkerGatewayAndRedis) {
  auto redis = testsupport::RedisServer::Start();
  ASSERT_NE(redis, nullptr);
  config::Redis cfg;
  cfg.Addrs = {redis->address()};
  auto db = redisdb::NewRedisDB(cfg);
  ASSERT_FALSE(db.error) << db.error->Message();
  // The PING the service's start-up gives the listener; no client, no check.
  EXPECT_FALSE(app::RedisPing(nullptr));
  // The Redis check repeats every 100 ms instead of the helper's default of 5 s, so that a change
  // shows well within the waits below.
  auto server = startServer(app::RedisPing(db.client), 100ms);
  ASSERT_NE(server, nullptr);
  const int port = server->port();

  // No worker yet.
  EXPECT_EQ(HttpGet(port, "/healthz").status, 503);
  auto ready = HttpGet(port, "/readyz");
  EXPECT_EQ(ready.status, 503);
  // The worker is named first, ahead of Redis and the gateway, which have not reported anything
  // good yet either.
  EXPECT_EQ(ready.body, "worker: the job poller is not running\n");
  {
    // Marks the poller as running for the length of this block. Its end is what turns both answers
    // back to 503 after the block.
    const PollerScope poller(10s);
    EXPECT_EQ(HttpGet(port, "/healthz").status, 200);
    // The first Redis check runs on the checker's own thread; until it has
    // answered, that is the reason given.
    ready = testsupport::AwaitAnswer(
        port, "/readyz",
        [](const testsupport::HttpAnswer& answer) {
          return answer.body != "redis: not checked yet\n";
        },
        5s);
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "gateway: no activation call answered yet\n");
    ActivationDone(true, 0, 0);
    // Readiness is polled up to a limit rather than read once, since it also depends on checks
    // made by another thread.
    EXPECT_EQ(testsupport::AwaitStatus(port, "/readyz", 200, 5s).status, 200);

    // Redis gone: the next check sees it.
    ASSERT_TRUE(redis->Stop());
    ready = testsupport::AwaitStatus(port, "/readyz", 503, 10s);
    EXPECT_EQ(ready.status, 503);
    EXPECT_THAT(ready.body, StartsWith("redis: PING failed: "));
    // The first newline must be the last character, so line breaks inside the Redis error text may
    // not reach the body.
    EXPECT_EQ(ready.body.find('\n'), ready.body.size() - 1) << "one line";
    EXPECT_EQ(HttpGet(port, "/healthz").status, 200) << "liveness does not follow Redis";
    // The listener keeps the same client throughout, so this also shows that the client finds its
    // way back to a restarted server.
    ASSERT_TRUE(redis->Restart());
    EXPECT_EQ(testsupport::AwaitStatus(port, "/readyz", 200, 15s).status, 200);

    // The gateway refusing calls.
    for (int i = 0; i < kFailedActivationsNotReady; ++i) ActivationDone(true, 14, 0);
    ready = HttpGet(port, "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "gateway: the last 3 activation calls failed\n");
    // A single answered call clears the run of failures.
    ActivationDone(true, 0, 1);
    EXPECT_EQ(HttpGet(port, "/readyz").status, 200);
  }
  EXPECT_EQ(HttpGet(port, "/healthz").status, 503);
  EXPECT_EQ(HttpGet(port, "/readyz").status, 503);
  // The metrics path is still the exposer's own.
  EXPECT_EQ(HttpGet(port, "/metrics").status, 200);
  // The listener goes first because its checker thread pings through the Redis client that the
  // next line cleans up.
  server.reset();
  db.cleanup();
}

TEST(ServerTest, StartFailsOnABusyPortOrASecondListener) {
  // Another server already holds this port, so binding to it must fail.
  auto busy = testsupport::RecordingServer::Start();
  ASSERT_NE(busy, nullptr);
  auto refused = Server::Start({.address = busy->host()});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), HasSubstr("cannot listen on"));
  // A failed start must leave no active recorder behind, or the start below would be refused.
  EXPECT_EQ(detail::Active(), nullptr);

  auto first = startServer();
  ASSERT_NE(first, nullptr);
  // Port 0 rules out a clash of ports, so the refusal can come only from the rule of one listener
  // per process.
  auto second = Server::Start({.address = "127.0.0.1:0"});
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().Message(), HasSubstr("already running"));

  // The first listener is still running here, yet the error is about the address: its form is
  // checked before the rule of one listener.
  auto invalid = Serve(config::Metrics{.Address = "localhost"}, nullptr);
  ASSERT_FALSE(invalid.has_value());
  EXPECT_THAT(invalid.error().Message(), HasSubstr("want host:port"));
}

}  // namespace
}  // namespace fennick::metrics
