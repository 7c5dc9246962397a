// The real service at the limits of its workflow connection and its own
// process: a job above the client's receive limit among small ones, platform
// error texts that the gateway could not take as they are (5 MB, not UTF-8),
// a standard output nobody reads, and a Redis node that refuses at start.
// Every run prints one line of figures (jobs, tasks, failures, duplicates and
// the service's peak resident set).

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "service/util/utf8/utf8.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr std::int64_t kFirstKey = 90000;

Value smallJob(std::int64_t key) {
  return MakeJob(key, Value{{"config", R"({"t":"${name}"})"}},
                 Value{{"#project", kProject}, {"name", "x"}});
}

Value smallJobs(int count, std::int64_t first) {
  Value list = Value::array();
  for (int i = 0; i < count; ++i) list.push_back(smallJob(first + i));
  return list;
}

// The figures of one run.
struct Row {
  std::string name;
  int jobs = 0;
  int tasks = 0;       // stored flow tasks
  int failures = 0;    // FailJob commands the gateway accepted
  int duplicates = 0;  // saves that repeated a stored id
  long peak_kib = -1;  // VmHWM of the service
};

void report(const Row& row) {
  std::cout << "[limits] " << row.name << ": jobs=" << row.jobs << " tasks=" << row.tasks
            << " failures=" << row.failures << " duplicates=" << row.duplicates
            << " peak_rss_kib=" << row.peak_kib << std::endl;
  ::testing::Test::RecordProperty(row.name + ".peak_rss_kib", std::to_string(row.peak_kib));
}

// Stored tasks, accepted failures and duplicates as the platform and the
// simulator recorded them.
Row count(ServiceRun& run, const std::string& name, int jobs) {
  Row row{.name = name, .jobs = jobs};
  if (auto tasks = run.platform().Tasks(); tasks) row.tasks = static_cast<int>(tasks->size());
  if (auto duplicates = run.platform().Duplicates(); duplicates) {
    for (const auto& [id, n] : duplicates->items()) row.duplicates += n.get<int>();
  }
  for (const Value& fail : run.FailJobs()) row.failures += fail["status"] == "OK";
  return row;
}

// Waits until the platform holds a task for every key in `keys`.
bool waitForTasks(ServiceRun& run, const std::set<std::string>& keys,
                  std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto tasks = run.platform().Tasks(); tasks) {
      bool all = true;
      for (const std::string& key : keys) all = all && tasks->contains(key);
      if (all) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::set<std::string> keysOf(std::int64_t first, int count) {
  std::set<std::string> keys;
  for (int i = 0; i < count; ++i) keys.insert(std::to_string(first + i));
  return keys;
}

TEST(LimitsZeebeTest, OversizedJobIsReportedAndEverySmallOneOfItsBatchIsSaved) {
  constexpr int kSmall = 19;
  ServiceOptions options;
  // Job kFirstKey carries 5 MB of variables: above gRPC's own 4 MiB default and
  // above the lowered 1 MiB limit. The small ones follow it in the gateway's order.
  Value big = smallJob(kFirstKey);
  big["variables"]["blob"] = std::string(5 * 1000 * 1000, 'b');
  options.jobs = Value::array({big});
  for (const Value& job : smallJobs(kSmall, kFirstKey + 1)) options.jobs.push_back(job);
  options.zeebe_max_message_size = 1024 * 1024;
  // Refused jobs come back after 2 s instead of 5 minutes.
  options.sim_args = {"--job-timeout-ms", "2000", "--max-long-poll-ms", "500"};
  auto run = ServiceRun::Start(options);
  ASSERT_TRUE(run);

  const bool saved = waitForTasks(*run, keysOf(kFirstKey + 1, kSmall), 90s);
  Row row = count(*run, "oversized job in a batch of 20", kSmall + 1);
  row.peak_kib = run->PeakResidentKiB();
  EXPECT_EQ(run->Terminate(), 0);
  report(row);

  EXPECT_TRUE(saved) << row.tasks << " of " << kSmall << " small jobs saved";
  EXPECT_EQ(row.tasks, kSmall);
  EXPECT_EQ(row.duplicates, 0);
  const std::string log = run->Log();
  EXPECT_NE(log.find("level=error msg=\"worker 'default': a message of activated jobs exceeds the "
                     "receive limit (zeebe.maxMessageSize)"),
            std::string::npos)
      << log.substr(0, 4000);
}

// The platform answers every lookup with an error whose text the gateway would
// refuse as it is; each failure must still be recorded, one retry fewer each time.
TEST(LimitsZeebeTest, PlatformErrorTextsTooLargeOrNotUtf8AreFailedToTheEnd) {
  constexpr int kJobs = 3;
  const struct {
    const char* name;
    Value fault;
  } cases[] = {
      {"platform error body of 5 MB", Value{{"path", "flow/flowTask"},
                                            {"method", "GET"},
                                            {"status", 500},
                                            {"body", std::string(5 * 1000 * 1000, 'E')}}},
      // "\xFF\xFE platform \xC0\x80 error \xED\xA0\x80 body"
      {"platform error body not UTF-8",
       Value{{"path", "flow/flowTask"},
             {"method", "GET"},
             {"status", 500},
             {"bodyBase64", "//4gcGxhdGZvcm0gwIAgZXJyb3Ig7aCAIGJvZHk="}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions options;
    options.jobs = smallJobs(kJobs, kFirstKey);
    options.control_faults = {c.fault};
    auto run = ServiceRun::Start(options);
    ASSERT_TRUE(run);

    // Three retries each: failed with 2, 1 and 0 retries left.
    const bool done = run->WaitFor(3 * kJobs, 0, 60s);
    Row row = count(*run, c.name, kJobs);
    row.peak_kib = run->PeakResidentKiB();
    EXPECT_EQ(run->Terminate(), 0);
    report(row);

    EXPECT_TRUE(done) << run->FailJobs().size() << " FailJob commands";
    EXPECT_EQ(row.failures, 3 * kJobs);
    EXPECT_EQ(row.tasks, 0);
    std::map<std::int64_t, std::vector<int>> retries;
    for (const Value& fail : run->FailJobs()) {
      EXPECT_EQ(fail["status"], "OK") << fail.dump().substr(0, 300);
      const std::string message = fail["errorMessage"];
      EXPECT_LE(message.size(), 8192u);
      EXPECT_EQ(utf8::Sanitize(message, message.size()), message) << "not UTF-8";
      EXPECT_TRUE(message.starts_with("根据jobKey查询任务错误: ")) << message.substr(0, 200);
      retries[fail["jobKey"].get<std::int64_t>()].push_back(fail["retries"]);
    }
    for (int i = 0; i < kJobs; ++i) {
      EXPECT_EQ(retries[kFirstKey + i], (std::vector<int>{2, 1, 0})) << "job " << kFirstKey + i;
    }
  }
}

TEST(LimitsZeebeTest, ClosedStandardOutputDoesNotStopTheWork) {
  constexpr int kJobs = 20;
  ServiceOptions options;
  options.jobs = smallJobs(kJobs, kFirstKey);
  options.log_output = "stdout";
  options.stdout_reader_closed = true;
  auto run = ServiceRun::Start(options);
  ASSERT_TRUE(run);

  const bool saved = waitForTasks(*run, keysOf(kFirstKey, kJobs), 60s);
  const bool running = run->service().running();
  Row row = count(*run, "standard output closed", kJobs);
  row.peak_kib = run->PeakResidentKiB();
  EXPECT_EQ(run->Terminate(), 0);
  report(row);

  EXPECT_TRUE(saved) << row.tasks << " of " << kJobs << " saved";
  EXPECT_TRUE(running);
  EXPECT_EQ(row.tasks, kJobs);
  EXPECT_EQ(row.duplicates, 0);
  // Every log line (level debug) failed to reach the closed output.
  EXPECT_GE(Count(run->service().Stderr(), "Failed to write to log, "), kJobs);
}

TEST(LimitsZeebeTest, RedisRefusedAtStartEndsWithStatusOne) {
  ServiceOptions options;
  options.jobs = smallJobs(3, kFirstKey);
  options.redis_refused = true;
  auto run = ServiceRun::Start(options);
  ASSERT_TRUE(run);

  // The process ends by itself; its peak is read while it still runs.
  Row row{.name = "Redis refused at start", .jobs = 3};
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (run->service().running() && std::chrono::steady_clock::now() < deadline) {
    if (const long peak = run->PeakResidentKiB(); peak > 0) row.peak_kib = peak;
    run->service().Wait(5ms);
  }
  const int code = run->WaitForExit();
  const Row counted = count(*run, row.name, row.jobs);
  row.tasks = counted.tasks;
  row.failures = counted.failures;
  row.duplicates = counted.duplicates;
  report(row);

  EXPECT_EQ(code, 1);
  EXPECT_EQ(row.tasks, 0);
  EXPECT_TRUE(run->sim().Records("ActivateJobs").empty());
}

}  // namespace
}  // namespace fennick::testsupport
