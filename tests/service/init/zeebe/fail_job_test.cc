// FailJob and the client's lifecycle against the gateway simulator.
#include <gtest/gtest.h>

#include <climits>
#include <mutex>

#include "service/init/zeebe/job.h"
#include "service/init/zeebe/zeebe.h"
#include "service/logger/logger.h"
#include "tests/service/init/zeebe/zeebe_test_util.h"
#include "tests/support/gateway/gateway_sim.h"
#include "tests/support/log/captured_log.h"

namespace fennick::zeebe {
namespace {

using testing::EnvOf;
using testsupport::GatewaySim;

// Calls FailJob and its relatives against a gateway simulator that holds the jobs listed here. The
// fixture starts a simulator and a client for each test; a test fails a job and then reads back
// what arrived from the simulator's records. The retry count that is sent derives from the Job
// passed in, not from this list. The deadline tests start their own simulator, which delays its
// answers, and so must run the cleanup themselves.
constexpr const char* kJobs = R"([
  {"key": 1, "type": "fillin", "retries": 1},
  {"key": 2, "type": "fillin", "retries": 3},
  {"key": 3, "type": "fillin", "retries": 0},
  {"key": 4, "type": "fillin", "retries": -2147483648},
  {"key": 5, "type": "fillin", "retries": 2}
])";

class FailJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = GatewaySim::Start({kJobs, {}});
    ASSERT_TRUE(sim_);
    auto made = NewZeebe(testing::ZeebeAt(sim_->address(), true), EnvOf({}));
    ASSERT_FALSE(made.error) << made.error->Message();
    client_ = made.client;
    cleanup_ = made.cleanup;
  }
  void TearDown() override {
    // Skipped when SetUp stopped before a client was made, since calling an empty std::function
    // throws, and when the test has already closed the client.
    if (cleanup_ && !closed_) cleanup_();
  }

  // Gives the first record for the job, or null if no call for it arrived, which lets a test prove
  // that nothing was sent.
  json::Value failRecord(std::int64_t key) {
    for (auto& record : sim_->Records("FailJob")) {
      if (record["jobKey"] == key) return record;
    }
    return nullptr;
  }

  // Declared before client_ and so destroyed after it: members are destroyed in reverse order.
  std::unique_ptr<GatewaySim> sim_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
  bool closed_ = false;
};

struct FailCase {
  const char* name;
  Job job;
  const char* format;
  // Without a value the test calls FailJob with the format alone, which must still turn "%%" into
  // "%".
  std::optional<std::string> arg;
  std::int32_t sent_retries;
  std::string sent_message;
};

// Test names and failure messages show the case name.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailJobCases : public FailJobTest, public ::testing::WithParamInterface<FailCase> {};

// Deadline keeps its default, so a test that needs a job deadline sets it afterwards.
Job job(std::int64_t key, std::int32_t retries) {
  Job j;
  j.Key = key;
  j.Retries = retries;
  return j;
}

TEST_P(FailJobCases, SendsOneRetryFewerAndTheFormattedMessage) {
  const FailCase& c = GetParam();
  // The format comes from the case table and is known only at run time, so it is wrapped instead
  // of being passed as a literal.
  const strfmt::RuntimeFormat format(c.format);
  auto sent = c.arg ? FailJob(*client_, c.job, format, *c.arg) : FailJob(*client_, c.job, format);
  ASSERT_TRUE(sent) << sent.error().Message();
  json::Value record = failRecord(c.job.Key);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record["retries"], c.sent_retries);
  EXPECT_EQ(record["errorMessage"], c.sent_message);
  EXPECT_EQ(record["status"], "OK");
  // Only the three fields are set, and the call has a deadline of 10 s.
  EXPECT_EQ(record["retryBackOff"], 0);
  EXPECT_EQ(record["variables"], "");
  // The time left as the gateway sees it: some of the 10 s may be used up on the way, so a range
  // is checked.
  ASSERT_TRUE(record["deadlineMs"].is_number()) << record.dump();
  EXPECT_GT(record["deadlineMs"].get<std::int64_t>(), 0);
  EXPECT_LE(record["deadlineMs"].get<std::int64_t>(), 10000);
}

// Messages the gateway would refuse (too large for its receive limit, or not
// UTF-8) are made safe before they are sent, so the failure is recorded.
TEST_F(FailJobTest, OversizedAndMalformedMessagesAreAcceptedInSafeForm) {
  const std::string fffd = "\xEF\xBF\xBD";
  // The 5 MB message is cut to the limit exactly. In the other one each of the four bad bytes
  // becomes one U+FFFD of 3 bytes: 14 bytes of prefix, 12 of replacements and 5 for " body" make
  // 31.
  const struct {
    const char* name;
    std::int64_t key;
    std::string message;
    std::string want_prefix;
    std::size_t want_size;
  } cases[] = {
      {"5 MB", 1, std::string(5 * 1000 * 1000, 'e'), std::string(100, 'e'), kMaxErrorMessageBytes},
      {"not UTF-8", 2, "请求错误: \xFF\xFE\xC0\x80 body", "请求错误: " + fffd + fffd + fffd + fffd,
       std::string("请求错误: ").size() + 4 * fffd.size() + 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j = job(c.key, 3);
    auto sent = FailJob(*client_, j, "%s", c.message);
    ASSERT_TRUE(sent) << sent.error().Message();
    json::Value record = failRecord(c.key);
    ASSERT_TRUE(record.is_object());
    EXPECT_EQ(record["status"], "OK");
    const std::string got = record["errorMessage"];
    EXPECT_EQ(got.size(), c.want_size);
    // Prints at most 200 bytes on failure, since the message may be very long.
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << got.substr(0, 200);
  }
  // The dots mark the cut and count towards the limit, as the size check above shows.
  EXPECT_TRUE(failRecord(1)["errorMessage"].get<std::string>().ends_with("..."));
}

TEST(FailJobDeadlineTest, StalledGatewayHoldsTheCallNoLongerThanTheDeadline) {
  // The simulator holds every FailJob for a minute before answering.
  auto sim = GatewaySim::Start({kJobs, {"--fail-job-delay-ms", "60000"}});
  ASSERT_TRUE(sim);
  auto made = NewZeebe(testing::ZeebeAt(sim->address(), true), EnvOf({}));
  ASSERT_FALSE(made.error);
  // The steady clock is unaffected by changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  auto sent = FailJob(*made.client, job(2, 3), "%s", "x");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "fail job 2: rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // Generous: the deadline is 10 s, the stall a minute.
  EXPECT_LT(took, std::chrono::seconds(30));
  made.cleanup();
}

// Past its deadline a job is the engine's again: a FailJob for it gives up by
// then, not after its own ten seconds.
TEST(FailJobDeadlineTest, StalledGatewayHoldsTheCallNoLongerThanTheJobsDeadline) {
  auto sim = GatewaySim::Start({kJobs, {"--fail-job-delay-ms", "60000"}});
  ASSERT_TRUE(sim);
  auto made = NewZeebe(testing::ZeebeAt(sim->address(), true), EnvOf({}));
  ASSERT_FALSE(made.error);
  Job due = job(2, 3);
  // Deadline is in milliseconds since the Unix epoch, so it is taken from the system clock; here
  // it lies 500 ms ahead.
  due.Deadline =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          (std::chrono::system_clock::now() + std::chrono::milliseconds(500)).time_since_epoch())
          .count();
  const auto start = std::chrono::steady_clock::now();
  auto sent = FailJob(*made.client, due, "%s", "x");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "fail job 2: rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // The lower bound shows that the call waited and did not fail at once. It is 100 ms short of the
  // deadline because the clock for took starts a little after the deadline was set.
  EXPECT_GE(took, std::chrono::milliseconds(400));
  // Well below FailJob's own 10 s, so the job's deadline must have ended the call.
  EXPECT_LT(took, std::chrono::seconds(5));
  made.cleanup();
}

// The count sent is Retries minus one with no floor: 1 gives 0, 0 gives -1, and INT_MIN wraps
// round to INT_MAX. A percent sign inside an argument is not formatted again. The lambda supplies
// the test names, so each case name must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    FailJob, FailJobCases,
    ::testing::Values(FailCase{"LastRetry", job(1, 1), "%s", "boom", 0, "boom"},
                      FailCase{"ThreeRetries", job(2, 3), "%s", "保存任务错误: timeout", 2,
                               "保存任务错误: timeout"},
                      FailCase{"PercentInTheArgumentStays", job(5, 2), "%s", "100% sure", 1,
                               "100% sure"},
                      FailCase{"DoubledPercentWithoutArguments", job(2, 3), "100%% done",
                               std::nullopt, 2, "100% done"},
                      FailCase{"NoRetriesLeftGoesNegative", job(3, 0), "%s", "x", -1, "x"},
                      FailCase{"WrapsIn32Bits", job(4, INT_MIN), "%s", "x", INT_MAX, "x"}),
    [](const auto& info) { return info.param.name; });

TEST_F(FailJobTest, LastRetryRaisesAnIncidentOnTheGateway) {
  // Job 1 is on its last retry, so 0 is sent, and at that count the gateway raises an incident.
  ASSERT_TRUE(FailJob(*client_, job(1, 1), "%s", "boom"));
  EXPECT_EQ(failRecord(1)["incident"], true);
}

TEST_F(FailJobTest, BackOffReachesTheGatewayWithTheFailure) {
  ASSERT_TRUE(FailJobAfter(*client_, job(2, 3), std::chrono::milliseconds(2500), "%s", "x"));
  json::Value record = failRecord(2);
  EXPECT_EQ(record["retries"], 2);
  EXPECT_EQ(record["errorMessage"], "x");
  EXPECT_EQ(record["retryBackOff"], 2500);
}

TEST_F(FailJobTest, RejectionIsReportedWithTheJobKey) {
  // Key 42 is not among kJobs, so the gateway rejects it, and its text follows the job key in the
  // error.
  auto sent = FailJob(*client_, job(42, 3), "%s", "boom");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "fail job 42: rpc error: code = NotFound desc = Command 'FAIL' rejected with code "
            "'NOT_FOUND': Expected to fail job with key '42', but no such job was found");
}

// Collects the lines the service logger writes.
using testsupport::CapturedLog;

TEST_F(FailJobTest, CallsAfterTheCleanUpFailAndASecondCloseIsLogged) {
  cleanup_();
  // Tells TearDown not to close the client again; this test makes the second close itself, with
  // the log captured.
  closed_ = true;
  auto sent = FailJob(*client_, job(2, 3), "%s", "late");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Message(),
            "fail job 2: rpc error: code = Canceled desc = grpc: the client connection is closing");
  // No record exists: the closed client refused the call before it reached the gateway.
  EXPECT_TRUE(failRecord(2).is_null());

  auto previous = logger::CurrentOutput();
  auto log = std::make_shared<CapturedLog>();
  logger::SetOutput(log);
  cleanup_();
  logger::SetOutput(previous);
  EXPECT_NE(log->text().find("zb close error: rpc error: code = Canceled desc = grpc: the client "
                             "connection is closing"),
            std::string::npos)
      << log->text();
}

TEST_F(FailJobTest, UnreachableGatewayIsNoFailureUntilACallIsMade) {
  // Nothing listens on the port of a stopped simulator.
  const std::string address = sim_->address();
  ASSERT_TRUE(sim_->Stop());
  auto made = NewZeebe(testing::ZeebeAt(address, true), EnvOf({}));
  ASSERT_FALSE(made.error);
  auto sent = FailJob(*made.client, job(2, 3), "%s", "x");
  ASSERT_FALSE(sent);
  // Only the start is compared, because the description after it depends on how the connection
  // failed.
  EXPECT_EQ(sent.error().Message().rfind("fail job 2: rpc error: code = Unavailable desc = ", 0),
            0u)
      << sent.error().Message();
  made.cleanup();
}

TEST(NewZeebeTest, ReadsTheProcessEnvironment) {
  ::setenv("ZEEBE_KEEP_ALIVE", "soon", 1);
  // The other tests pass EnvOf({}) to stay independent of the real environment; without that
  // argument the process's own variables are read.
  auto made = NewZeebe(testing::ZeebeAt("127.0.0.1:1", true));
  ::unsetenv("ZEEBE_KEEP_ALIVE");
  // The variable is already unset by now, so an assertion that ends the test early cannot leave it
  // behind for later tests.
  ASSERT_TRUE(made.error);
  EXPECT_FALSE(made.client);
  // There is no client to close after this failure, so cleanup is empty and a caller must check
  // the error before running it.
  EXPECT_FALSE(made.cleanup);
  EXPECT_EQ(made.error->Message(),
            "keep alive must be expressed as positive number of milliseconds: parsing \"soon\": "
            "invalid syntax");
}

}  // namespace
}  // namespace fennick::zeebe
