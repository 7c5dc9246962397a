// The job worker against the gateway simulator: what it asks for and when,
// what it reports, and how it closes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <regex>
#include <set>

#include "service/init/zeebe/zeebe.h"
#include "service/util/fiber/fiber.h"
#include "tests/service/init/zeebe/zeebe_test_util.h"
#include "tests/support/gateway/gateway_sim.h"
#include "tests/support/log/captured_log.h"
#include "tests/support/net/free_port.h"
#include "tests/support/process/process.h"

namespace fennick::zeebe {
namespace {

using namespace std::chrono_literals;
using testing::EnvOf;
using testing::StderrCapture;
using testing::WaitUntil;
using testsupport::GatewaySim;

// `count` jobs of type "fillin" with keys 1..count.
std::string jobsJson(int count) {
  std::string json = "[";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) json += ",";
    json += R"({"key": )" + std::to_string(i) + R"(, "type": "fillin", "retries": 3})";
  }
  return json + "]";
}

// A handler that holds every job until the test lets it go.
class HeldJobs {
 public:
  JobHandler handler() {
    // The wait goes through fiber::Offload, so that it holds only its own job
    // where jobs run as fibers of one thread (and runs in place on a thread).
    return [this](JobClient&, const Job& job) {
      fiber::Offload([this, &job] {
        std::unique_lock lock(mu_);
        started_.push_back(job.Key);
        cv_.notify_all();
        cv_.wait_for(lock, 20s, [this] { return release_all_ || releases_ > 0; });
        if (!release_all_ && releases_ > 0) --releases_;
        ++finished_;
        cv_.notify_all();
      });
    };
  }
  void ReleaseOne() {
    std::lock_guard lock(mu_);
    ++releases_;
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    release_all_ = true;
    cv_.notify_all();
  }
  std::vector<std::int64_t> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int finished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> started_;
  int releases_ = 0;
  bool release_all_ = false;
  int finished_ = 0;
};

// A gate that the handlers of several jobs wait at and that opens for all of
// them at once. Every waiter watches its own copy of one pipe's read end, and
// one byte (never read) makes them all readable together: where jobs run as
// fibers of one thread, they wake in the same turn of the loop and finish one
// after the other before the poller thread can look at the count.
class Gate {
 public:
  Gate() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Gate() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool ok() const { return fds_[0] >= 0; }
  void Open() { ASSERT_EQ(::write(fds_[1], "x", 1), 1); }

  // Waits (at most 20 s) until the gate is open.
  void Pass() {
    ++waiting_;
    // One loop registers a descriptor once, so each waiter takes a copy.
    const int fd = ::fcntl(fds_[0], F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) {
      if (auto watch = fiber::Watch::Make(fd)) {
        watch->Wait(fiber::Interest::kRead, fiber::Clock::now() + 20s);
      } else {
        pollfd ready{fd, POLLIN, 0};
        ::poll(&ready, 1, 20000);
      }
      ::close(fd);
    }
    ++passed_;
  }
  int waiting() const { return waiting_; }
  int passed() const { return passed_; }

 private:
  int fds_[2];
  std::atomic<int> waiting_ = 0;
  std::atomic<int> passed_ = 0;
};

class WorkerTest : public ::testing::Test {
 protected:
  void startSim(std::string jobs, std::vector<std::string> args = {}) {
    sim_ = GatewaySim::Start({std::move(jobs), std::move(args)});
    ASSERT_TRUE(sim_);
    ASSERT_NO_FATAL_FAILURE(connect(sim_->address()));
  }
  void connect(const std::string& address, std::int64_t max_message_size = 0) {
    connectWith(testing::ZeebeAt(address, true, max_message_size));
  }
  // Connects to the simulator with the worker settings of `cfg`.
  void connectWith(config::Zeebe cfg) {
    if (sim_) cfg.GatewayAddress = sim_->address();
    auto made = NewZeebe(cfg, EnvOf({}));
    ASSERT_FALSE(made.error) << made.error->Message();
    client_ = made.client;
    cleanup_ = made.cleanup;
  }
  void TearDown() override {
    held_.ReleaseAll();
    closeWorker();
    if (cleanup_) cleanup_();
  }

  // Waits until the simulator has recorded `n` events of `event`.
  std::vector<json::Value> waitFor(const std::string& event, std::size_t n,
                                   std::chrono::milliseconds timeout = 5s) {
    std::vector<json::Value> seen;
    sim_->WaitForRecords(
        [&](const std::vector<json::Value>&) {
          seen = sim_->Records(event);
          return seen.size() >= n;
        },
        timeout);
    return seen;
  }

  // Opens the worker with its jobs on handler threads, or as fibers.
  std::unique_ptr<JobWorker> open(std::string job_type, JobHandler handler) {
    return fibers_ ? client_->OpenFiberJobWorker(std::move(job_type), std::move(handler))
                   : client_->OpenJobWorker(std::move(job_type), std::move(handler));
  }

  // Closes the worker and waits for it, so that nothing the test body owns is
  // used by a handler afterwards.
  void closeWorker() {
    if (!worker_) return;
    worker_->Close();
    worker_->AwaitClose();
    worker_.reset();
  }

  std::unique_ptr<GatewaySim> sim_;
  std::shared_ptr<Client> client_;
  std::function<void()> cleanup_;
  HeldJobs held_;  // outlives the worker, which TearDown closes first
  std::unique_ptr<JobWorker> worker_;
  bool fibers_ = false;
};

// What depends on how jobs are handled runs both ways: on handler threads, and
// as fibers of one thread.
template <typename Fixture>
class HandlerModes : public Fixture, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { this->fibers_ = GetParam(); }
};

std::string handlerModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Fibers" : "Threads";
}

using WorkerModesTest = HandlerModes<WorkerTest>;
INSTANTIATE_TEST_SUITE_P(Handlers, WorkerModesTest, ::testing::Values(false, true),
                         handlerModeName);

TEST_F(WorkerTest, FirstRequestCarriesTheWorkerSettings) {
  ASSERT_NO_FATAL_FAILURE(startSim("", {"--max-long-poll-ms", "200"}));
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  auto requests = waitFor("ActivateJobs", 1);
  ASSERT_GE(requests.size(), 1u);
  const json::Value& first = requests[0];
  EXPECT_EQ(first["type"], "fillin");
  EXPECT_EQ(first["worker"], "default");
  EXPECT_EQ(first["timeout"], 300000);
  EXPECT_EQ(first["maxJobsToActivate"], 32);
  EXPECT_EQ(first["requestTimeout"], 10000);
  EXPECT_EQ(first["fetchVariable"], json::Value::array());
  EXPECT_EQ(first["tenantIds"], json::Value::array());
  EXPECT_EQ(first["auth"], "none");
  EXPECT_THAT(first["userAgent"].get<std::string>(), ::testing::HasSubstr("fennick-zeebe-client/"));
  // The call's deadline is the long-poll time plus 10 seconds.
  const auto deadline_ms = first["deadlineMs"].get<std::int64_t>();
  EXPECT_GT(deadline_ms, 15000);
  EXPECT_LE(deadline_ms, 20000);
  // Streaming is off unless configured: the gateway sees activation calls only.
  waitFor("ActivateJobs", 3);
  EXPECT_THAT(sim_->Records("StreamActivatedJobs"), ::testing::IsEmpty());
}

// The "zeebe" section's worker keys reach the gateway's request and bound the
// handler threads.
TEST_P(WorkerModesTest, ConfiguredSettingsReachTheRequestAndBoundTheHandlers) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(5), {"--max-long-poll-ms", "200"}));
  config::Zeebe cfg;
  cfg.UsePlaintextConnection = true;
  cfg.WorkerName = "fillin-7";
  cfg.MaxJobsActive = 5;
  cfg.Concurrency = 2;
  cfg.JobTimeout = 60000;
  cfg.RequestTimeout = 2000;
  ASSERT_NO_FATAL_FAILURE(connectWith(cfg));
  worker_ = open("fillin", held_.handler());
  auto requests = waitFor("ActivateJobs", 1);
  ASSERT_GE(requests.size(), 1u);
  const json::Value& first = requests[0];
  EXPECT_EQ(first["worker"], "fillin-7");
  EXPECT_EQ(first["timeout"], 60000);
  EXPECT_EQ(first["maxJobsToActivate"], 5);
  EXPECT_EQ(first["requestTimeout"], 2000);
  // The call's deadline follows the configured long-poll time (plus 10 s).
  const auto deadline_ms = first["deadlineMs"].get<std::int64_t>();
  EXPECT_GT(deadline_ms, 7000);
  EXPECT_LE(deadline_ms, 12000);

  // All five jobs are held, but only two are handled at once.
  ASSERT_TRUE(WaitUntil([&] { return held_.started().size() == 2; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(held_.started().size(), 2u);
  // Five held of five: no further request while none has finished.
  EXPECT_EQ(sim_->Records("ActivateJobs").size(), 1u);
  held_.ReleaseAll();
  ASSERT_TRUE(WaitUntil([&] { return held_.finished() == 5; }, 5s));
}

TEST_P(WorkerModesTest, HandsTheJobAndTheClientToTheHandler) {
  ASSERT_NO_FATAL_FAILURE(startSim(
      R"([{"key": 2251799813685301, "type": "fillin", "processInstanceKey": 2251799813685290,
                "bpmnProcessId": "order", "processDefinitionVersion": 7,
                "processDefinitionKey": 2251799813685200, "elementId": "fill",
                "elementInstanceKey": 2251799813685300, "customHeaders": {"config": "{}"},
                "retries": 3, "variables": {"#project": "p1"}, "tenantId": "t1"},
               {"key": 9, "type": "other"}])",
      {"--max-long-poll-ms", "200"}));
  // Shared with the handler, which may outlive an early return of this body.
  struct Seen {
    std::mutex mu;
    std::vector<Job> jobs;
  };
  auto seen = std::make_shared<Seen>();
  worker_ = open("fillin", [seen](JobClient& client, const Job& job) {
    {
      std::lock_guard lock(seen->mu);
      seen->jobs.push_back(job);
    }
    (void)FailJob(client, job, "%s", "handled");
  });
  ASSERT_TRUE(WaitUntil([&] { return !sim_->Records("FailJob").empty(); }, 5s));
  closeWorker();
  const std::vector<Job> jobs = seen->jobs;
  // The failed job comes back with retries left, so it may have been handed out
  // again by now; the job of another type never is.
  ASSERT_GE(jobs.size(), 1u);
  for (const Job& other : jobs) EXPECT_EQ(other.Type, "fillin");
  const Job& job = jobs[0];
  EXPECT_EQ(job.Key, 2251799813685301);
  EXPECT_EQ(job.Type, "fillin");
  EXPECT_EQ(job.ProcessInstanceKey, 2251799813685290);
  EXPECT_EQ(job.BpmnProcessId, "order");
  EXPECT_EQ(job.ProcessDefinitionVersion, 7);
  EXPECT_EQ(job.ProcessDefinitionKey, 2251799813685200);
  EXPECT_EQ(job.ElementId, "fill");
  EXPECT_EQ(job.ElementInstanceKey, 2251799813685300);
  EXPECT_EQ(job.CustomHeaders, R"({"config":"{}"})");
  EXPECT_EQ(job.Worker, "default");
  EXPECT_EQ(job.Retries, 3);
  EXPECT_EQ(job.Variables, R"({"#project":"p1"})");
  EXPECT_EQ(job.TenantId, "t1");
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_NEAR(static_cast<double>(job.Deadline), static_cast<double>(now_ms + 300000), 60000);

  auto fail = sim_->Records("FailJob").at(0);
  EXPECT_EQ(fail["jobKey"], 2251799813685301);
  EXPECT_EQ(fail["retries"], 2);
  EXPECT_EQ(fail["errorMessage"], "handled");
}

TEST_P(WorkerModesTest, AsksForMoreOnlyWhenTenOrFewerRemain) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(11), {"--max-long-poll-ms", "200"}));
  worker_ = open("fillin", held_.handler());
  auto ends = waitFor("ActivateJobsEnd", 1);
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_EQ(ends[0]["jobs"].size(), 11u);
  ASSERT_TRUE(WaitUntil([&] { return held_.started().size() == 4; }, 5s));

  // 11 remaining: several poll intervals pass without a request.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sim_->Records("ActivateJobs").size(), 1u);

  // One finished job leaves 10: the next request fills up to 32.
  held_.ReleaseOne();
  auto requests = waitFor("ActivateJobs", 2);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1]["maxJobsToActivate"], 22);
  held_.ReleaseAll();
}

// The four jobs in hand finish together, and the ones queued behind them right
// after, taking the count from 12 past the threshold. The activation they make
// due asks for what the count was when it first reached the threshold
// (32 - 10), as if the poller had looked after each finished job; the count it
// finds when it gets to look has dropped further.
TEST_P(WorkerModesTest, JobsFinishingTogetherAskForWhatTheThresholdLeft) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(12), {"--max-long-poll-ms", "200"}));
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(gate->ok());
  worker_ = open("fillin", [gate](JobClient&, const Job&) { gate->Pass(); });
  auto ends = waitFor("ActivateJobsEnd", 1);
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_EQ(ends[0]["jobs"].size(), 12u);
  ASSERT_TRUE(WaitUntil([&] { return gate->waiting() == 4; }, 5s));
  // 12 remaining: no request yet.
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(sim_->Records("ActivateJobs").size(), 1u);

  gate->Open();
  auto requests = waitFor("ActivateJobs", 2);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1]["maxJobsToActivate"], 22);
  EXPECT_TRUE(WaitUntil([&] { return gate->passed() == 12; }, 5s));
}

// A job that finishes while an activation is under way finds the poller busy;
// what that activation brings counts as well. Here the gateway hands the 12
// jobs out again (their timeout has passed) to the activation the second
// finished job made due, while a third job has finished meanwhile: with 21
// held, nothing may be asked for, or the worker would hold more than 32.
TEST_P(WorkerModesTest, JobsArrivingDuringAnActivationCountForTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(
      startSim(jobsJson(12), {"--job-timeout-ms", "3000", "--max-long-poll-ms", "8000"}));
  worker_ = open("fillin", held_.handler());
  auto ends = waitFor("ActivateJobsEnd", 1);
  ASSERT_EQ(ends.size(), 1u);
  ASSERT_EQ(ends[0]["jobs"].size(), 12u);
  ASSERT_TRUE(WaitUntil([&] { return held_.started().size() == 4; }, 5s));

  // Two finished leave 10: the gateway holds the request (nothing to hand out
  // until the jobs' timeout).
  held_.ReleaseOne();
  held_.ReleaseOne();
  auto requests = waitFor("ActivateJobs", 2);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1]["maxJobsToActivate"], 22);
  held_.ReleaseOne();
  ASSERT_TRUE(WaitUntil([&] { return held_.finished() == 3; }, 2s));
  // The scenario needs the third job to finish while the request is held.
  ASSERT_EQ(sim_->Records("ActivateJobsEnd").size(), 1u);

  ends = waitFor("ActivateJobsEnd", 2, 10s);
  ASSERT_EQ(ends.size(), 2u);
  ASSERT_EQ(ends[1]["jobs"].size(), 12u);
  // 9 + 12 held: above the threshold, so no request follows.
  std::this_thread::sleep_for(500ms);
  std::vector<int> asked;
  for (auto& request : sim_->Records("ActivateJobs")) asked.push_back(request["maxJobsToActivate"]);
  EXPECT_THAT(asked, ::testing::ElementsAre(32, 22));
  held_.ReleaseAll();
}

TEST_P(WorkerModesTest, CountsJobsOfEveryStreamMessageAndDispatchesThemInOrder) {
  ASSERT_NO_FATAL_FAILURE(
      startSim(jobsJson(5), {"--batch-size", "2", "--max-long-poll-ms", "200"}));
  worker_ = open("fillin", held_.handler());
  // Five jobs in three messages, all held: the next request asks for 32 - 5.
  auto requests = waitFor("ActivateJobs", 2);
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[1]["maxJobsToActivate"], 27);
  ASSERT_TRUE(WaitUntil([&] { return held_.started().size() == 4; }, 5s));
  auto first_four = held_.started();
  EXPECT_THAT(first_four, ::testing::UnorderedElementsAre(1, 2, 3, 4));

  held_.ReleaseAll();
  ASSERT_TRUE(WaitUntil([&] { return held_.finished() == 5; }, 5s));
  // With every job finished the worker asks for the full 32 again.
  EXPECT_TRUE(sim_->WaitForRecords(
      [](const std::vector<json::Value>& records) {
        return !records.empty() && records.back()["event"] == "ActivateJobs" &&
               records.back()["maxJobsToActivate"] == 32;
      },
      5s));
}

TEST_F(WorkerTest, LongPollWithoutJobsEndsQuietlyAndIsFollowedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(startSim("", {"--max-long-poll-ms", "300"}));
  StderrCapture err;
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  auto ends = waitFor("ActivateJobsEnd", 3);
  ASSERT_GE(ends.size(), 3u);
  auto starts = sim_->Records("ActivateJobs");
  for (std::size_t i = 0; i + 1 < ends.size() && i + 1 < starts.size(); ++i) {
    EXPECT_EQ(ends[i]["status"], "OK");
    EXPECT_EQ(ends[i]["jobs"].size(), 0u);
    // The gateway held the call ...
    EXPECT_GE(ends[i]["atMs"].get<std::int64_t>() - starts[i]["atMs"].get<std::int64_t>(), 250);
    // ... and the next call follows after the poll interval, not the long-poll time.
    EXPECT_LT(starts[i + 1]["atMs"].get<std::int64_t>() - ends[i]["atMs"].get<std::int64_t>(),
              1000);
  }
  worker_->Close();
  worker_->AwaitClose();
  err.Restore();
  EXPECT_EQ(err.Text(), "");
}

struct FailureCase {
  const char* name;
  const char* code;
  std::string line;  // expected after the time prefix; empty: no line at all
};

// Test names and failure messages show the case name.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ActivationFailureTest : public WorkerTest,
                              public ::testing::WithParamInterface<FailureCase> {};

// "YYYY/MM/DD hh:mm:ss " in front of every line.
const std::regex kTimePrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

TEST_P(ActivationFailureTest, RetriesEveryPollIntervalAndReportsOnStandardError) {
  const FailureCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(1), {"--activate-error", c.code}));
  StderrCapture err;
  const auto begin = std::chrono::steady_clock::now();
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  auto requests = waitFor("ActivateJobs", 4);
  worker_->Close();
  worker_->AwaitClose();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  err.Restore();
  ASSERT_GE(requests.size(), 4u);
  // New attempts are spaced by the poll interval, never in a busy loop.
  const auto calls = sim_->Records("ActivateJobs").size();
  EXPECT_LE(calls, static_cast<std::size_t>(elapsed / 100ms) + 2);

  auto lines = err.Lines();
  if (c.line.empty()) {
    EXPECT_EQ(err.Text(), "");
    return;
  }
  ASSERT_GE(lines.size(), 3u) << err.Text();
  for (const auto& line : lines) {
    std::smatch prefix;
    ASSERT_TRUE(std::regex_search(line, prefix, kTimePrefix)) << line;
    EXPECT_EQ(prefix.suffix().str(), c.line);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Worker, ActivationFailureTest,
    ::testing::Values(
        FailureCase{"ResourceExhaustedIsSilent", "RESOURCE_EXHAUSTED", ""},
        FailureCase{"Unavailable", "UNAVAILABLE",
                    "Failed to activate jobs for worker 'default': rpc error: code = Unavailable "
                    "desc = injected UNAVAILABLE"},
        FailureCase{"Internal", "INTERNAL",
                    "Failed to activate jobs for worker 'default': rpc error: code = Internal "
                    "desc = injected INTERNAL"}),
    [](const auto& info) { return info.param.name; });

// With zeebe.activationBackOffMax set, failing activation calls come ever more
// slowly (the poll interval, doubled per failure, up to the cap), each still
// reported on its own line.
TEST_F(WorkerTest, FailingActivationsBackOffUpToTheCap) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(1), {"--activate-error", "UNAVAILABLE"}));
  config::Zeebe cfg;
  cfg.UsePlaintextConnection = true;
  cfg.ActivationBackOffMax = 800;
  ASSERT_NO_FATAL_FAILURE(connectWith(cfg));
  StderrCapture err;
  const auto begin = std::chrono::steady_clock::now();
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  // Expected at about 0, 0.1, 0.3, 0.7, 1.5 and 2.3 s.
  auto requests = waitFor("ActivateJobs", 6, 10s);
  // The sixth failure is reported before the worker closes (a call cut short by
  // the closing is not reported).
  EXPECT_TRUE(WaitUntil([&] { return err.Lines().size() >= 6; }, 5s));
  closeWorker();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  err.Restore();
  ASSERT_GE(requests.size(), 6u);
  // Far fewer calls than one per poll interval (about 25 in that time) ...
  const auto calls = sim_->Records("ActivateJobs");
  EXPECT_GE(elapsed, 1500ms);
  EXPECT_LE(calls.size(), static_cast<std::size_t>(elapsed / 200ms));
  // ... the first retry after about one poll interval, the later ones near the cap.
  auto gap = [&](std::size_t i) {
    return calls[i + 1]["atMs"].get<std::int64_t>() - calls[i]["atMs"].get<std::int64_t>();
  };
  EXPECT_LT(gap(0), 600);
  EXPECT_GE(gap(4), 600);
  EXPECT_LE(gap(4), 3000);
  // One failure line per call.
  EXPECT_GE(err.Lines().size(), 6u) << err.Text();
  EXPECT_LE(err.Lines().size(), calls.size()) << err.Text();
  EXPECT_GE(err.Lines().size() + 1, calls.size()) << err.Text();
}

// The first successful call ends the back-off: the next ones follow at the
// poll interval again.
TEST_F(WorkerTest, ASuccessfulActivationResetsTheBackOff) {
  ASSERT_NO_FATAL_FAILURE(startSim("", {"--activate-error", "UNAVAILABLE", "--activate-error-count",
                                        "4", "--max-long-poll-ms", "50"}));
  config::Zeebe cfg;
  cfg.UsePlaintextConnection = true;
  cfg.ActivationBackOffMax = 1600;
  ASSERT_NO_FATAL_FAILURE(connectWith(cfg));
  StderrCapture err;
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  // Four failures (gaps 0.1, 0.2, 0.4 s), then successes.
  auto ends = waitFor("ActivateJobsEnd", 8, 10s);
  closeWorker();
  err.Restore();
  ASSERT_GE(ends.size(), 8u);
  const auto starts = sim_->Records("ActivateJobs");
  ASSERT_GE(starts.size(), 8u);
  EXPECT_EQ(ends[3]["status"], "UNAVAILABLE");
  EXPECT_EQ(ends[4]["status"], "OK");
  // After the success the gaps are one poll interval, not the 0.8 s and more
  // that the fifth and later failures would have waited.
  for (std::size_t i = 4; i + 1 < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(starts[i + 1]["atMs"].get<std::int64_t>() - ends[i]["atMs"].get<std::int64_t>(), 600);
  }
  EXPECT_EQ(err.Lines().size(), 4u) << err.Text();
}

TEST_F(WorkerTest, UnreachableGatewayIsReportedAboutEveryPollInterval) {
  ASSERT_NO_FATAL_FAILURE(connect("127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort())));
  StderrCapture err;
  const auto begin = std::chrono::steady_clock::now();
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  ASSERT_TRUE(WaitUntil([&] { return err.Lines().size() >= 4; }, 5s)) << err.Text();
  worker_->Close();
  worker_->AwaitClose();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  err.Restore();
  auto lines = err.Lines();
  EXPECT_LE(lines.size(), static_cast<std::size_t>(elapsed / 100ms) + 2);
  for (const auto& line : lines) {
    std::smatch prefix;
    ASSERT_TRUE(std::regex_search(line, prefix, kTimePrefix)) << line;
    EXPECT_EQ(prefix.suffix().str().rfind(
                  "Failed to activate jobs for worker 'default': rpc error: code = Unavailable "
                  "desc = ",
                  0),
              0u)
        << line;
  }
}

TEST_P(WorkerModesTest, CloseFinishesJobsInHandAndDropsQueuedOnes) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(8), {"--max-long-poll-ms", "200"}));
  struct Counts {
    std::atomic<int> started = 0, finished = 0;
  };
  auto counts = std::make_shared<Counts>();
  worker_ = open("fillin", [counts](JobClient&, const Job&) {
    ++counts->started;
    fiber::Offload([] { std::this_thread::sleep_for(400ms); });
    ++counts->finished;
  });
  ASSERT_TRUE(WaitUntil([&] { return counts->started == 4; }, 5s));
  worker_->Close();
  worker_->AwaitClose();
  // Waiting returned only after the four running handlers had finished ...
  EXPECT_EQ(counts->finished, 4);
  // ... and the four queued jobs were never handed out.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counts->started, 4);
  // Waiting on a closed worker returns at once.
  worker_->AwaitClose();
  EXPECT_EQ(counts->started, 4);
}

TEST_F(WorkerTest, CloseCancelsALongPollInsteadOfWaitingForIt) {
  // The simulator holds an empty activation for the full 10 s.
  ASSERT_NO_FATAL_FAILURE(startSim(""));
  StderrCapture err;
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  ASSERT_EQ(waitFor("ActivateJobs", 1).size(), 1u);
  const auto begin = std::chrono::steady_clock::now();
  worker_->Close();
  worker_->AwaitClose();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  err.Restore();
  // A call cancelled by closing is no failure to report.
  EXPECT_EQ(err.Text(), "");
}

TEST_F(WorkerTest, ClosedClientMakesEveryActivationFailToOpen) {
  ASSERT_NO_FATAL_FAILURE(startSim("", {"--max-long-poll-ms", "100"}));
  StderrCapture err;
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  ASSERT_EQ(waitFor("ActivateJobs", 1).size(), 1u);
  cleanup_();
  cleanup_ = nullptr;
  const std::string expected =
      "worker 'default' failed to open job stream: rpc error: code = Canceled desc = grpc: the "
      "client connection is closing";
  EXPECT_TRUE(WaitUntil([&] { return err.Text().find(expected) != std::string::npos; }, 5s))
      << err.Text();
}

TEST_P(WorkerModesTest, AThrowingHandlerDoesNotStopTheWorker) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(1), {"--max-long-poll-ms", "100"}));
  StderrCapture err;
  worker_ = open("fillin", [](JobClient&, const Job&) { throw std::runtime_error("bad record"); });
  ASSERT_TRUE(WaitUntil(
      [&] {
        return err.Text().find("job handler failed on job 1: bad record") != std::string::npos;
      },
      5s))
      << err.Text();
  // The job counts as finished: the worker asks for the full 32 again.
  EXPECT_TRUE(sim_->WaitForRecords(
      [](const std::vector<json::Value>& records) {
        int full = 0;
        for (const auto& r : records) {
          if (r["event"] == "ActivateJobs" && r["maxJobsToActivate"] == 32) ++full;
        }
        return full >= 2;
      },
      5s));
}

constexpr const char* kOversizedLine = "exceeds the receive limit (zeebe.maxMessageSize)";

// Job 1 carries 200 KB of variables, above the client's lowered 64 KiB limit;
// jobs 2 to 4 are small. A refused stream leaves every job it carried locked on
// the gateway until the (shortened) job timeout, after which they come back
// together; the small ones get through once the worker asks for fewer jobs than
// the batch that holds job 1.
TEST_P(WorkerModesTest, OversizedJobIsReportedAndNoLongerTakesItsBatchWithIt) {
  const std::string big = R"({"key": 1, "type": "fillin", "retries": 3, "variables": {"blob": ")" +
                          std::string(200 * 1000, 'v') + R"("}})";
  sim_ = GatewaySim::Start({"[" + big + R"(,
      {"key": 2, "type": "fillin", "retries": 3},
      {"key": 3, "type": "fillin", "retries": 3},
      {"key": 4, "type": "fillin", "retries": 3}])",
                            {"--job-timeout-ms", "500", "--max-long-poll-ms", "200"}});
  ASSERT_TRUE(sim_);
  ASSERT_NO_FATAL_FAILURE(connect(sim_->address(), 64 * 1024));
  testsupport::ScopedCapturedLog log;
  StderrCapture err;

  std::mutex mu;
  std::set<std::int64_t> handled;
  const auto begin = std::chrono::steady_clock::now();
  worker_ = open("fillin", [&](JobClient&, const Job& job) {
    std::lock_guard lock(mu);
    handled.insert(job.Key);
  });
  const bool all_small = WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return handled.contains(2) && handled.contains(3) && handled.contains(4);
      },
      30s);
  closeWorker();
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  err.Restore();
  EXPECT_TRUE(all_small) << "handled: " << ::testing::PrintToString(handled);
  EXPECT_FALSE(handled.contains(1));

  // The refusal is the client's own; it is reported through the service logger
  // at level error, at most once per 5 s, while the console stays as quiet as
  // it does for the gateway's back-pressure.
  const std::string text = log.text();
  const int lines = testsupport::Count(text, kOversizedLine);
  EXPECT_GE(lines, 1) << text;
  EXPECT_LE(lines, 1 + static_cast<int>(elapsed / 5s)) << text;
  EXPECT_EQ(testsupport::Count(text, "level=error"), lines) << text;
  EXPECT_NE(text.find("code = ResourceExhausted desc = Received message larger than max ("),
            std::string::npos)
      << text;
  EXPECT_EQ(err.Text(), "");

  // Each refused call halves the next request, down to 1.
  std::vector<int> asked;
  for (auto& request : sim_->Records("ActivateJobs")) asked.push_back(request["maxJobsToActivate"]);
  EXPECT_EQ(asked.front(), 32);
  EXPECT_THAT(asked, ::testing::IsSupersetOf({16, 8, 4, 2, 1}));
  EXPECT_TRUE(std::is_sorted(asked.rbegin(), asked.rend())) << ::testing::PrintToString(asked);
}

// RESOURCE_EXHAUSTED from the gateway itself is back-pressure: no report and no
// smaller requests.
TEST_F(WorkerTest, GatewayBackPressureKeepsTheRequestSize) {
  ASSERT_NO_FATAL_FAILURE(
      startSim("", {"--activate-error", "RESOURCE_EXHAUSTED", "--activate-error-count", "3",
                    "--max-long-poll-ms", "200"}));
  testsupport::ScopedCapturedLog log;
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  auto requests = waitFor("ActivateJobs", 5);
  closeWorker();
  ASSERT_GE(requests.size(), 5u);
  for (auto& request : requests) EXPECT_EQ(request["maxJobsToActivate"], 32);
  EXPECT_EQ(log.text().find(kOversizedLine), std::string::npos) << log.text();
}

// --- Jobs pushed over a stream ----------------------------------------------

class StreamTest : public WorkerTest {
 protected:
  // Connects with streaming on and `edit` applied to the section.
  void connectStreaming(const std::function<void(config::Zeebe&)>& edit = nullptr) {
    config::Zeebe cfg;
    cfg.UsePlaintextConnection = true;
    cfg.StreamEnabled = true;
    if (edit) edit(cfg);
    ASSERT_NO_FATAL_FAILURE(connectWith(cfg));
  }
  // The keys the simulator pushed over streams, in order.
  std::vector<std::int64_t> pushedKeys() {
    std::vector<std::int64_t> keys;
    for (auto& record : sim_->Records("StreamJob")) keys.push_back(record["key"]);
    return keys;
  }
};

using StreamModesTest = HandlerModes<StreamTest>;
INSTANTIATE_TEST_SUITE_P(Handlers, StreamModesTest, ::testing::Values(false, true),
                         handlerModeName);

// Jobs that become ready after the stream opened are pushed and handled once
// each like polled ones; pushed jobs leave the polling arithmetic alone, and
// both requests name the tenants.
TEST_P(StreamModesTest, PushedJobsAreHandledOnceAndLeaveThePollingCountAlone) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(40), {"--max-long-poll-ms", "200", "--arrival-rate",
                                                  "200", "--arrivals-after-stream"}));
  ASSERT_NO_FATAL_FAILURE(connectStreaming([](config::Zeebe& z) {
    z.WorkerName = "fillin-7";
    z.JobTimeout = 60000;
    z.TenantIds = {"tenant-a", "tenant-b"};
  }));
  std::mutex mu;
  std::vector<std::int64_t> handled;
  worker_ = open("fillin", [&](JobClient&, const Job& job) {
    std::lock_guard lock(mu);
    handled.push_back(job.Key);
  });
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return handled.size() >= 40;
      },
      10s));
  std::this_thread::sleep_for(300ms);  // room for a job handed out twice to show
  closeWorker();

  std::vector<std::int64_t> want(40);
  std::iota(want.begin(), want.end(), 1);
  EXPECT_THAT(handled, ::testing::UnorderedElementsAreArray(want));
  EXPECT_THAT(pushedKeys(), ::testing::ElementsAreArray(want));

  auto streams = sim_->Records("StreamActivatedJobs");
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0]["type"], "fillin");
  EXPECT_EQ(streams[0]["worker"], "fillin-7");
  EXPECT_EQ(streams[0]["timeout"], 60000);
  EXPECT_EQ(streams[0]["fetchVariable"], json::Value::array());
  EXPECT_EQ(streams[0]["tenantIds"].dump(), R"(["tenant-a","tenant-b"])");
  EXPECT_EQ(streams[0]["deadlineMs"], nullptr);  // open until it ends
  for (auto& request : sim_->Records("ActivateJobs")) {
    EXPECT_EQ(request["maxJobsToActivate"], 32);
    EXPECT_EQ(request["tenantIds"].dump(), R"(["tenant-a","tenant-b"])");
  }
}

// Jobs ready before the stream opened are the poller's; the ones after it come
// over the stream.
TEST_F(StreamTest, PollingPicksUpTheJobsReadyBeforeTheStream) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(5), {"--max-long-poll-ms", "200"}));
  ASSERT_NO_FATAL_FAILURE(connectStreaming());
  std::atomic<int> handled = 0;
  worker_ = open("fillin", [&](JobClient&, const Job&) { ++handled; });
  ASSERT_TRUE(WaitUntil([&] { return handled == 5; }, 5s));
  // The simulator records an activation's end once its last message is sent,
  // which may be after the worker has handled the jobs in it.
  auto polled = [&] {
    int jobs = 0;
    for (auto& end : sim_->Records("ActivateJobsEnd")) jobs += static_cast<int>(end["jobs"].size());
    return jobs;
  };
  EXPECT_TRUE(WaitUntil([&] { return polled() == 5; }, 5s)) << polled();
  closeWorker();
  EXPECT_EQ(polled(), 5);
  EXPECT_THAT(pushedKeys(), ::testing::IsEmpty());
}

// While the worker holds maxJobsActive jobs it reads nothing from the stream:
// the gateway is held back by flow control, with only what fits in the
// transport's window pushed ahead, and nothing is lost once the jobs finish.
TEST_P(StreamModesTest, AFullWorkerStopsReadingAndLosesNothing) {
  constexpr int kJobs = 120;
  std::string jobs = "[";
  const std::string blob(16 * 1024, 'v');  // a few jobs fill a flow-control window
  for (int i = 1; i <= kJobs; ++i) {
    if (i > 1) jobs += ",";
    jobs += R"({"key": )" + std::to_string(i) + R"(, "type": "fillin", "variables": {"b": ")" +
            blob + R"("}})";
  }
  jobs += "]";
  ASSERT_NO_FATAL_FAILURE(startSim(
      jobs, {"--max-long-poll-ms", "200", "--arrival-rate", "2000", "--arrivals-after-stream"}));
  ASSERT_NO_FATAL_FAILURE(connectStreaming([](config::Zeebe& z) {
    z.MaxJobsActive = 4;
    z.Concurrency = 4;
  }));
  worker_ = open("fillin", held_.handler());
  ASSERT_TRUE(WaitUntil([&] { return held_.started().size() == 4; }, 5s));
  std::this_thread::sleep_for(1s);  // every job is ready by now
  EXPECT_EQ(held_.started().size(), 4u);
  const std::size_t pushed_while_full = pushedKeys().size();
  EXPECT_LT(pushed_while_full, static_cast<std::size_t>(kJobs) / 2)
      << "the stream was read while the worker was full";

  held_.ReleaseAll();
  ASSERT_TRUE(WaitUntil([&] { return held_.finished() == kJobs; }, 20s))
      << held_.finished() << " of " << kJobs;
  const auto started = held_.started();
  EXPECT_EQ(std::set<std::int64_t>(started.begin(), started.end()).size(),
            static_cast<std::size_t>(kJobs));
  RecordProperty("pushed_while_full", static_cast<int>(pushed_while_full));
}

struct StreamEnd {
  const char* name;
  bool with_error;
  int warnings;  // lines about the stream in the service log
};

void PrintTo(const StreamEnd& c, std::ostream* os) { *os << c.name; }

class StreamEndTest : public StreamTest, public ::testing::WithParamInterface<StreamEnd> {};

INSTANTIATE_TEST_SUITE_P(Ends, StreamEndTest,
                         ::testing::Values(StreamEnd{"Normally", false, 0},
                                           StreamEnd{"WithAnError", true, 1}),
                         [](const auto& info) { return info.param.name; });

// A stream the gateway ends is opened again at once (after a poll interval),
// the jobs after it still arrive, and only a failure is logged.
TEST_P(StreamEndTest, AnEndedStreamIsOpenedAgainAndNothingIsLost) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(60), {"--max-long-poll-ms", "200", "--arrival-rate",
                                                  "40", "--arrivals-after-stream"}));
  ASSERT_NO_FATAL_FAILURE(connectStreaming());
  testsupport::ScopedCapturedLog log;
  std::mutex mu;
  std::set<std::int64_t> handled;
  worker_ = open("fillin", [&](JobClient&, const Job& job) {
    std::lock_guard lock(mu);
    handled.insert(job.Key);
  });
  ASSERT_TRUE(WaitUntil([&] { return pushedKeys().size() >= 10; }, 5s));
  sim_->EndStreams(GetParam().with_error);
  ASSERT_EQ(waitFor("StreamActivatedJobsEnd", 1).size(), 1u);
  ASSERT_EQ(waitFor("StreamActivatedJobs", 2, 2s).size(), 2u) << "not opened again within 2 s";
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return handled.size() == 60;
      },
      10s))
      << handled.size();
  closeWorker();
  EXPECT_EQ(sim_->Records("StreamActivatedJobsEnd")[0]["status"],
            GetParam().with_error ? "UNAVAILABLE" : "OK");
  EXPECT_EQ(testsupport::Count(log.text(), "the job stream failed"), GetParam().warnings)
      << log.text();
}

// A gateway that refuses streams (one too old to know them answers
// UNIMPLEMENTED) is asked again with the back-off of failed activations, one
// line per refusal, while polling goes on.
TEST_F(StreamTest, RefusedStreamsAreRetriedWithTheBackOff) {
  ASSERT_NO_FATAL_FAILURE(startSim(jobsJson(3), {"--max-long-poll-ms", "200", "--stream-error",
                                                 "UNIMPLEMENTED", "--stream-error-count", "3"}));
  ASSERT_NO_FATAL_FAILURE(connectStreaming([](config::Zeebe& z) {
    z.PollInterval = 50;
    z.ActivationBackOffMax = 400;
  }));
  testsupport::ScopedCapturedLog log;
  std::atomic<int> handled = 0;
  worker_ = open("fillin", [&](JobClient&, const Job&) { ++handled; });
  auto opens = waitFor("StreamActivatedJobs", 4, 5s);
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_TRUE(WaitUntil([&] { return handled == 3; }, 5s));  // polled meanwhile
  closeWorker();
  // Waits after the refusals: a poll interval plus 50, 100, 200 ms.
  for (std::size_t i = 1; i < opens.size(); ++i) {
    const auto gap =
        opens[i]["atMs"].get<std::int64_t>() - opens[i - 1]["atMs"].get<std::int64_t>();
    EXPECT_GE(gap, 50 + (50 << (i - 1))) << i;
  }
  const std::string text = log.text();
  EXPECT_EQ(testsupport::Count(text, "the job stream failed"), 3) << text;
  EXPECT_NE(text.find("worker 'default': the job stream failed: rpc error: code = Unimplemented"),
            std::string::npos)
      << text;
}

// zeebe.streamTimeout closes the stream and opens a new one at once, quietly.
TEST_F(StreamTest, StreamTimeoutOpensTheStreamAgainPeriodically) {
  ASSERT_NO_FATAL_FAILURE(startSim("", {"--max-long-poll-ms", "200"}));
  ASSERT_NO_FATAL_FAILURE(connectStreaming([](config::Zeebe& z) { z.StreamTimeout = 300; }));
  testsupport::ScopedCapturedLog log;
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  auto opens = waitFor("StreamActivatedJobs", 4, 5s);
  closeWorker();
  ASSERT_EQ(opens.size(), 4u);
  EXPECT_LE(opens[0]["deadlineMs"].get<std::int64_t>(), 300);
  EXPECT_EQ(log.text().find("the job stream failed"), std::string::npos) << log.text();
}

// Closing cancels the open stream instead of waiting for it, and says nothing.
TEST_F(StreamTest, CloseCancelsTheStream) {
  ASSERT_NO_FATAL_FAILURE(startSim("", {"--max-long-poll-ms", "200"}));
  ASSERT_NO_FATAL_FAILURE(connectStreaming());
  testsupport::ScopedCapturedLog log;
  worker_ = open("fillin", [](JobClient&, const Job&) {});
  ASSERT_EQ(waitFor("StreamActivatedJobs", 1).size(), 1u);
  closeWorker();
  auto ends = waitFor("StreamActivatedJobsEnd", 1);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "CANCELLED");
  EXPECT_EQ(log.text().find("the job stream failed"), std::string::npos) << log.text();
}

}  // namespace
}  // namespace fennick::zeebe
