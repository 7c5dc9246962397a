// What the gateway is asked for while the real service works through more jobs
// than it may hold. Jobs run as fibers of one thread, four at a time, and a slow
// platform makes their replies come in together, so jobs finish in groups. Each
// activation after a batch must still ask for 32 minus the count at which it
// became due (10), not for what is left once the whole group is done.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr std::int64_t kFirstKey = 93000;
// One batch of 32 and seven of 22: each of the seven activations after a batch
// is made due by a group of finishing jobs crossing the threshold, so a fault
// that shows only when the group's jobs finish in the same turn of the loop
// has seven chances to show rather than one.
constexpr int kBatches = 8;
constexpr int kJobs = 32 + 22 * (kBatches - 1);
constexpr int kLookupDelayMs = 200;

TEST(Activation, JobsFinishingInGroupsAskForWhatTheThresholdLeft) {
  ServiceOptions options;
  for (int i = 0; i < kJobs; ++i) {
    options.jobs.push_back(MakeJob(kFirstKey + i, Value{{"config", R"({"t":"${name}"})"}},
                                   Value{{"#project", kProject}, {"name", "x"}}));
  }
  // Every existence lookup is answered 200 ms late: the four jobs in hand send
  // theirs together, get their answers together, and finish together.
  options.faults = {
      Value{{"path", "flow/flowTask"}, {"method", "GET"}, {"delayMs", kLookupDelayMs}}};
  // The service's default, named here because the scenario depends on it: four
  // jobs at a time take the count from 12 to 8 in one group.
  options.zeebe_settings = Value{{"concurrency", 4}};
  auto run = ServiceRun::Start(std::move(options));
  ASSERT_NE(run, nullptr);

  ASSERT_TRUE(run->WaitFor(0, kJobs, 90s)) << run->Log().substr(0, 4000);
  const auto requests = run->sim().Records("ActivateJobs");
  const auto ends = run->sim().Records("ActivateJobsEnd");
  ASSERT_GE(requests.size(), static_cast<std::size_t>(kBatches));
  ASSERT_GE(ends.size(), static_cast<std::size_t>(kBatches));
  std::vector<int> asked, received;
  for (int i = 0; i < kBatches; ++i) {
    asked.push_back(requests[i]["maxJobsToActivate"]);
    received.push_back(static_cast<int>(ends[i]["jobs"].size()));
  }
  // Each one after the first asked for 32 - 10: what was free when the count of
  // held jobs had come down to the threshold.
  std::vector<int> expected(kBatches, 22);
  expected.front() = 32;
  EXPECT_EQ(asked, expected);
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(run->FailJobs().empty());
  EXPECT_EQ(run->Saves().size(), static_cast<std::size_t>(kJobs));
  EXPECT_EQ(run->Terminate(), 0);
}

}  // namespace
}  // namespace fennick::testsupport
