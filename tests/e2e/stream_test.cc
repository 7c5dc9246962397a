// The real service with job streaming on: jobs pushed as they become ready are
// saved once each (those ready while no stream was open are polled), only the
// named tenant's jobs reach it, a stream the gateway
// ends is opened again, and SIGTERM with the stream open ends the process
// cleanly.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr std::int64_t kFirstKey = 94000;
constexpr int kJobs = 60;

TEST(Streaming, PushedJobsOfTheTenantAreSavedOnceAndAnEndedStreamIsOpenedAgain) {
  ServiceOptions options;
  for (int i = 0; i < kJobs; ++i) {
    Value job = MakeJob(kFirstKey + i, Value{{"config", R"({"t":"${name}"})"}},
                        Value{{"#project", kProject}, {"name", "x"}});
    job["tenantId"] = "tenant-a";
    options.jobs.push_back(std::move(job));
  }
  // Another tenant's job, which this service must never see.
  Value other = MakeJob(kFirstKey + kJobs, Value{{"config", R"({"t":"${name}"})"}},
                        Value{{"#project", kProject}, {"name", "x"}});
  other["tenantId"] = "tenant-b";
  options.jobs.push_back(std::move(other));
  options.sim_args = {"--multi-tenancy",         "--arrival-rate",     "40",
                      "--arrivals-after-stream", "--max-long-poll-ms", "500"};
  options.zeebe_settings =
      Value{{"streamEnabled", true}, {"tenantIds", Value::array({"tenant-a"})}};
  auto run = ServiceRun::Start(std::move(options));
  ASSERT_NE(run, nullptr);

  ASSERT_TRUE(run->WaitFor(0, 15, 30s)) << run->Log().substr(0, 4000);
  run->sim().EndStreams(/*with_error=*/true);
  ASSERT_TRUE(run->WaitFor(0, kJobs, 60s)) << run->Log().substr(0, 4000);

  // Opened again within 2 s of the gateway ending it.
  const auto opens = run->sim().Records("StreamActivatedJobs");
  const auto ends = run->sim().Records("StreamActivatedJobsEnd");
  ASSERT_GE(opens.size(), 2u);
  ASSERT_GE(ends.size(), 1u);
  EXPECT_EQ(ends[0]["status"], "UNAVAILABLE");
  EXPECT_LE(opens[1]["atMs"].get<std::int64_t>() - ends[0]["atMs"].get<std::int64_t>(), 2000);
  for (const Value& open : opens) EXPECT_EQ(open["tenantIds"].dump(), R"(["tenant-a"])");

  // Every job of the tenant saved once; every one came over a stream.
  std::map<std::string, int> saves;
  for (const Value& save : run->Saves()) {
    const Value body = Value::parse(save["body"].get<std::string>(), nullptr, false);
    if (body.is_object() && body.contains("id")) ++saves[body["id"].get<std::string>()];
  }
  EXPECT_EQ(saves.size(), static_cast<std::size_t>(kJobs));
  for (const auto& [id, count] : saves) EXPECT_EQ(count, 1) << id;
  EXPECT_FALSE(saves.contains(std::to_string(kFirstKey + kJobs)));
  // Jobs that became ready while no stream was open (between the end and the
  // reopening) were polled; the rest came over a stream.
  std::size_t polled = 0;
  for (const Value& end : run->sim().Records("ActivateJobsEnd")) polled += end["jobs"].size();
  const std::size_t pushed = run->sim().Records("StreamJob").size();
  EXPECT_EQ(pushed + polled, static_cast<std::size_t>(kJobs));
  EXPECT_GE(pushed, static_cast<std::size_t>(kJobs) * 3 / 4);
  EXPECT_TRUE(run->FailJobs().empty());
  // The job's tenant is named on its lines.
  EXPECT_NE(run->Log().find("tenantId=tenant-a"), std::string::npos) << run->Log().substr(0, 2000);

  EXPECT_EQ(run->Terminate(), 0);
  // The simulator notices the cancelled stream within its next wake-up.
  std::vector<Value> last;
  run->sim().WaitForRecords(
      [&](const std::vector<Value>&) {
        last = run->sim().Records("StreamActivatedJobsEnd");
        return last.size() == opens.size();
      },
      5s);
  ASSERT_EQ(last.size(), opens.size());
  EXPECT_EQ(last.back()["status"], "CANCELLED");
}

}  // namespace
}  // namespace fennick::testsupport
