// The gateway simulator's own behaviour, seen through a plain gRPC stub.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>

#include "gateway.grpc.pb.h"
#include "tests/support/gateway/gateway_sim.h"

namespace fennick::testsupport {
namespace {

using namespace std::chrono_literals;
using gateway_protocol::ActivateJobsRequest;
using gateway_protocol::ActivateJobsResponse;

// What one ActivateJobs call gave: the final status, the jobs of all streamed responses in order
// of arrival, and the time from sending the request to the end of the stream.
struct Activation {
  grpc::Status status;
  std::vector<gateway_protocol::ActivatedJob> jobs;
  std::chrono::milliseconds took{0};
};

class SimTest : public ::testing::Test {
 protected:
  // Tests wrap this call in ASSERT_NO_FATAL_FAILURE, because a failed assertion here leaves only
  // this function; without the wrapper the test would go on with a null stub_.
  void start(std::string jobs, std::vector<std::string> args = {}) {
    sim_ = GatewaySim::Start({std::move(jobs), std::move(args)});
    ASSERT_TRUE(sim_);
    stub_ = gateway_protocol::Gateway::NewStub(
        grpc::CreateChannel(sim_->address(), grpc::InsecureChannelCredentials()));
  }

  // Reads the stream to its end before asking for the status, since gRPC gives the status only
  // then and the jobs may come in several responses. The default request timeout of -1 turns long
  // polling off, so a call that finds nothing ready returns empty at once.
  Activation activate(const std::string& type, int max, std::int64_t timeout_ms = 60000,
                      std::int64_t request_timeout_ms = -1,
                      const std::vector<std::string>& tenants = {}) {
    ActivateJobsRequest request;
    for (const auto& tenant : tenants) request.add_tenantids(tenant);
    request.set_type(type);
    request.set_worker("test-worker");
    request.set_timeout(timeout_ms);
    request.set_maxjobstoactivate(max);
    request.set_requesttimeout(request_timeout_ms);
    grpc::ClientContext context;
    // Keeps a call that never ends from hanging the test. It has to stay above the longest request
    // timeout in use, 5000 ms, or a long poll would be cut off.
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    Activation result;
    const auto begin = std::chrono::steady_clock::now();
    auto reader = stub_->ActivateJobs(&context, request);
    ActivateJobsResponse response;
    while (reader->Read(&response)) {
      for (const auto& job : response.jobs()) result.jobs.push_back(job);
    }
    result.status = reader->Finish();
    result.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - begin);
    return result;
  }

  // The retries given are the number left afterwards, not an amount to subtract: fail(5, 2) leaves
  // job 5 with two.
  grpc::Status fail(std::int64_t key, int retries) {
    gateway_protocol::FailJobRequest request;
    request.set_jobkey(key);
    request.set_retries(retries);
    request.set_errormessage("failed by test");
    gateway_protocol::FailJobResponse response;
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub_->FailJob(&context, request, &response);
  }

  static std::vector<std::int64_t> keys(const Activation& a) {
    std::vector<std::int64_t> keys;
    for (const auto& job : a.jobs) keys.push_back(job.key());
    return keys;
  }

  std::unique_ptr<GatewaySim> sim_;
  std::unique_ptr<gateway_protocol::Gateway::Stub> stub_;
};

TEST_F(SimTest, ActivatesJobsOfTheRequestedTypeUpToTheMaximum) {
  ASSERT_NO_FATAL_FAILURE(
      start(R"([{"key": 1, "type": "a", "variables": {"x": 1}}, {"key": 2, "type": "a"},
            {"key": 3, "type": "a"}, {"key": 4, "type": "b"}])"));
  // An activated job is held back for the 60000 ms timeout, so the calls for type "a" share out
  // its three jobs: 1 and 2 now, 3 next, then none.
  auto first = activate("a", 2);
  ASSERT_TRUE(first.status.ok()) << first.status.error_message();
  EXPECT_THAT(keys(first), ::testing::ElementsAre(1, 2));
  EXPECT_EQ(first.jobs[0].worker(), "test-worker");
  // The variables come back as compact JSON text, without the space the job was written with.
  EXPECT_EQ(first.jobs[0].variables(), R"({"x":1})");
  // The job names no retries, so this is the simulator's default.
  EXPECT_EQ(first.jobs[0].retries(), 3);
  EXPECT_GT(first.jobs[0].deadline(), 0);
  EXPECT_THAT(keys(activate("a", 5)), ::testing::ElementsAre(3));
  EXPECT_THAT(keys(activate("b", 5)), ::testing::ElementsAre(4));
  EXPECT_TRUE(activate("a", 5).jobs.empty());

  auto requests = sim_->Records("ActivateJobs");
  // The call that returned no jobs is recorded as well: three calls for "a" and one for "b" make
  // four.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0]["type"], "a");
  EXPECT_EQ(requests[0]["maxJobsToActivate"], 2);
  EXPECT_EQ(requests[0]["worker"], "test-worker");
  EXPECT_EQ(sim_->Records("ActivateJobsEnd")[0]["jobs"], json::Value::parse("[1,2]"));
}

TEST_F(SimTest, LongPollReturnsAJobOnceItsTimeoutHasRunOut) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"key": 7, "type": "a"}])"));
  ASSERT_EQ(activate("a", 1, /*timeout_ms=*/300).jobs.size(), 1u);
  // Nothing is ready; the call waits until job 7 times out and comes back.
  auto again = activate("a", 1, 60000, /*request_timeout_ms=*/5000);
  EXPECT_THAT(keys(again), ::testing::ElementsAre(7));
  // Part of the 300 ms has already passed when the second call starts, so the lower bound leaves
  // room. The upper bound lies below the 5000 ms request timeout, which shows that the returning
  // job ended the call.
  EXPECT_GE(again.took, 150ms);
  EXPECT_LT(again.took, 4000ms);
}

TEST_F(SimTest, LongPollEndsEmptyAfterTheRequestTimeout) {
  ASSERT_NO_FATAL_FAILURE(start(""));
  auto empty = activate("a", 1, 60000, /*request_timeout_ms=*/300);
  EXPECT_TRUE(empty.status.ok());
  EXPECT_TRUE(empty.jobs.empty());
  // 50 ms of slack below the requested 300 ms.
  EXPECT_GE(empty.took, 250ms);
}

TEST_F(SimTest, FailJobLowersRetriesAndNoRetriesRaisesAnIncident) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"key": 5, "type": "a", "retries": 3}])"));
  ASSERT_EQ(activate("a", 1).jobs.size(), 1u);
  ASSERT_TRUE(fail(5, 2).ok());
  // Job 5 is back at once although its 60000 ms activation has not run out: failing it with
  // retries left makes it ready again.
  auto back = activate("a", 1);
  ASSERT_EQ(back.jobs.size(), 1u);
  EXPECT_EQ(back.jobs[0].retries(), 2);

  ASSERT_TRUE(fail(5, 0).ok());
  EXPECT_TRUE(activate("a", 1, /*timeout_ms=*/1).jobs.empty());
  // A job that has an incident takes no further FailJob, even one that would give it retries
  // again; an unknown key gets a different status.
  auto again = fail(5, 1);
  EXPECT_EQ(again.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  auto unknown = fail(99, 1);
  EXPECT_EQ(unknown.error_code(), grpc::StatusCode::NOT_FOUND);

  auto fails = sim_->Records("FailJob");
  // Refused commands are recorded too. In the order sent they are (5, 2), (5, 0), (5, 1) and (99,
  // 1), so index 1 raised the incident and index 3 is the unknown key.
  ASSERT_EQ(fails.size(), 4u);
  EXPECT_EQ(fails[1]["incident"], true);
  EXPECT_EQ(fails[1]["errorMessage"], "failed by test");
  EXPECT_EQ(fails[3]["status"], "NOT_FOUND");
}

TEST_F(SimTest, InjectsAFailureTheGivenNumberOfTimes) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"key": 1, "type": "a"}])", {"--activate-error", "UNAVAILABLE",
                                                                 "--activate-error-count", "2"}));
  EXPECT_EQ(activate("a", 1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(activate("a", 1).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  // The two failed calls took nothing from the queue, so job 1 is still there for the third.
  EXPECT_THAT(keys(activate("a", 1)), ::testing::ElementsAre(1));
}

TEST_F(SimTest, GeneratesCopiesOfATemplateAndSummarisesOnExit) {
  const std::string tmpl = ::testing::TempDir() + "/gateway-sim-template.json";
  { std::ofstream(tmpl) << R"({"key": 100, "type": "a", "bpmnProcessId": "p"})"; }
  // The keys count up from the template's own: 100 with three copies gives 100, 101 and 102.
  ASSERT_NO_FATAL_FAILURE(start("", {"--template", tmpl, "--generate", "3"}));
  auto all = activate("a", 10);
  EXPECT_THAT(keys(all), ::testing::ElementsAre(100, 101, 102));
  EXPECT_EQ(all.jobs[2].bpmnprocessid(), "p");
  ASSERT_TRUE(fail(101, 0).ok());

  // The summary is written on exit, so the simulator has to be stopped before its output and its
  // record are read.
  ASSERT_TRUE(sim_->Stop());
  EXPECT_THAT(sim_->Output(), ::testing::HasSubstr("summary: activate_requests=1 jobs_activated=3 "
                                                   "fail_commands=1 jobs_failed=1 incidents=1"));
  auto summary = sim_->Records("Summary");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0]["incidents"], 1);
  std::remove(tmpl.c_str());
}

TEST_F(SimTest, RefusesCallsWithoutTheAcceptedToken) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"key": 1, "type": "a"}])", {"--accept-token", "good"}));
  // activate() attaches no credentials, so the call is refused; its record is still written, with
  // "none" as the authorization.
  EXPECT_EQ(activate("a", 1).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(sim_->Records("ActivateJobs")[0]["auth"], "none");
}

// With multi-tenancy a job goes only to a request naming its tenant; a request
// naming none stands for the default tenant.
TEST_F(SimTest, MultiTenancyHandsJobsOnlyToTheirTenants) {
  ASSERT_NO_FATAL_FAILURE(start(R"([{"key": 1, "type": "t", "tenantId": "a"},
                                    {"key": 2, "type": "t"},
                                    {"key": 3, "type": "t", "tenantId": "b"}])",
                                {"--multi-tenancy"}));
  auto keys = [](const Activation& a) {
    std::vector<std::int64_t> out;
    for (const auto& job : a.jobs) out.push_back(job.key());
    return out;
  };
  // Jobs 1 and 3 are passed over, not used up, so the next call, which names both tenants, still
  // finds them.
  EXPECT_THAT(keys(activate("t", 10)), ::testing::ElementsAre(2));
  EXPECT_THAT(keys(activate("t", 10, 60000, -1, {"a", "b"})), ::testing::ElementsAre(1, 3));
}

// A stream gets the jobs that become ready while it is open, not the ones that
// were ready before; a job it could not deliver is not lost.
TEST_F(SimTest, StreamsGetTheJobsThatBecomeReadyWhileTheyAreOpen) {
  // The flag overrides the 60000 ms that activate() asks for, so job 1 becomes ready again soon
  // after the stream opens.
  ASSERT_NO_FATAL_FAILURE(
      start(R"([{"key": 1, "type": "t"}, {"key": 2, "type": "t"}])", {"--job-timeout-ms", "300"}));
  ASSERT_EQ(activate("t", 1).jobs.size(), 1u);  // job 1, back after 300 ms

  gateway_protocol::StreamActivatedJobsRequest request;
  request.set_type("t");
  request.set_worker("test-worker");
  request.set_timeout(60000);
  grpc::ClientContext context;
  // Also bounds the blocking Read: if job 1 never arrived, Read would return false after 3 s and
  // the assertion would fail.
  context.set_deadline(std::chrono::system_clock::now() + 3s);
  auto reader = stub_->StreamActivatedJobs(&context, request);
  gateway_protocol::ActivatedJob job;
  ASSERT_TRUE(reader->Read(&job));
  EXPECT_EQ(job.key(), 1);  // ready again after the stream opened
  EXPECT_EQ(job.worker(), "test-worker");
  // Job 2 was ready before the stream: it stays for activation calls.
  auto polled = activate("t", 10);
  // Job 1 has just gone to the stream, which leaves only job 2 for the call.
  ASSERT_EQ(polled.jobs.size(), 1u);
  EXPECT_EQ(polled.jobs[0].key(), 2);
  // The stream would otherwise stay open until its deadline. Finish then reports the cancellation,
  // so its status is not checked.
  context.TryCancel();
  reader->Finish();
}
}  // namespace
}  // namespace fennick::testsupport
