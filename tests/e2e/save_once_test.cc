// A save that the platform stores and then answers with a closed connection (no
// reply byte) must not be sent again within the same attempt: the job fails, the
// engine hands it out again, the lookup finds the stored task, and every job key
// ends with exactly one task.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "service/util/json/json.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;

constexpr std::int64_t kFirstKey = 81000;
constexpr int kJobs = 6;

TEST(SaveOnce, LostSaveRepliesLeaveOneTaskPerJob) {
  ServiceOptions options;
  for (int i = 0; i < kJobs; ++i) {
    options.jobs.push_back(
        MakeJob(kFirstKey + i, Value{{"config", R"({"t":"${name}"})"}},
                Value{{"#project", kProject}, {"name", "x" + std::to_string(i)}}));
  }
  // Every first save is stored, then its connection closes before the reply.
  options.faults.push_back(Value{
      {"path", "flow/flowTask"}, {"method", "POST"}, {"closeAfterStore", true}, {"count", kJobs}});
  // A failed save comes back after the request time limit.
  options.api_timeout_seconds = 1;
  auto run = ServiceRun::Start(options);
  ASSERT_NE(run, nullptr);

  // The end: each job's later activation found its task.
  auto found = [&] {
    std::map<std::string, int> keys;
    for (const Value& get : run->platform().Requests()) {
      if (get["method"] == "GET" && get["status"] == 200) ++keys[get["path"].get<std::string>()];
    }
    return keys.size();
  };
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (found() < static_cast<std::size_t>(kJobs) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(found(), static_cast<std::size_t>(kJobs)) << run->Log();
  EXPECT_EQ(run->Terminate(), 0);

  auto tasks = run->platform().Tasks();
  auto duplicates = run->platform().Duplicates();
  ASSERT_TRUE(tasks.has_value() && duplicates.has_value());
  EXPECT_TRUE(duplicates->empty()) << duplicates->dump();
  std::map<std::string, int> posts;
  for (const Value& save : run->Saves()) {
    const Value body = Value::parse(save["body"].get<std::string>(), nullptr, false);
    if (body.is_object() && body.contains("id")) ++posts[body["id"].get<std::string>()];
  }
  std::map<std::int64_t, std::vector<Value>> fails;
  for (const Value& fail : run->FailJobs())
    fails[fail["jobKey"].get<std::int64_t>()].push_back(fail);
  for (int i = 0; i < kJobs; ++i) {
    const std::int64_t key = kFirstKey + i;
    const std::string id = std::to_string(key);
    SCOPED_TRACE(id);
    EXPECT_TRUE(tasks->contains(id));
    EXPECT_EQ(posts[id], 1) << "saves that reached the platform";
    // The lost reply failed the job once, as a failed save; nothing reported success.
    ASSERT_EQ(fails[key].size(), 1u);
    EXPECT_TRUE(fails[key][0]["errorMessage"].get<std::string>().starts_with("保存任务错误: "))
        << fails[key][0].dump();
    EXPECT_EQ(fails[key][0]["retries"], 2);
  }
}

}  // namespace
}  // namespace fennick::testsupport
