// The real service under a steady stream of jobs while one dependency goes
// away and comes back: Redis, the workflow gateway, the platform (errors, then
// answers slower than the client waits), and SIGTERM in the middle of the work.
// Each run is judged only from what the simulator and the platform stub
// recorded: per job key at most one stored task, every accepted FailJob one
// retry below the one before it with a clear message, and every job ending
// saved or out of retries once the dependency is back.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "service/util/json/json.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFirstKey = 70000;
constexpr int kJobs = 300;
// Every lookup waits this long in the platform, so the jobs take a few seconds
// and the faults land in the middle of the work.
constexpr int kPaceMs = 20;
// The load runs this far before the fault starts.
constexpr std::size_t kSavesBeforeFault = 60;
// Every failure of these runs is one of the pipeline's lookup or save errors.
const std::vector<std::string> kMessagePrefixes = {"根据jobKey查询任务错误: ", "保存任务错误: "};

Value pacing() { return Value{{"path", "flow/flowTask"}, {"method", "GET"}, {"delayMs", kPaceMs}}; }

Value job(std::int64_t key, int retries) {
  Value j = MakeJob(key, Value{{"config", R"({"t":"${name}"})"}},
                    Value{{"#project", kProject}, {"name", "x"}});
  j["retries"] = retries;
  return j;
}

Value jobs(int retries) {
  Value list = Value::array();
  for (int i = 0; i < kJobs; ++i) list.push_back(job(kFirstKey + i, retries));
  return list;
}

// One line of the table of runs.
struct Row {
  int jobs = 0;
  int saved = 0;              // keys with a stored task
  int failed = 0;             // keys whose last accepted FailJob had retries 0
  int left_activated = 0;     // neither: still activated when the service stopped
  int fail_commands = 0;      // accepted FailJob commands
  int rejected_fails = 0;     // FailJob commands the simulator refused
  int duplicates = 0;         // saves that repeated a stored id
  int saved_after_error = 0;  // stored, though the service saw the save fail
};

struct Judgement {
  Row row;
  std::vector<std::string> problems;
  bool settled = false;  // every key saved or out of retries
};

// Reads both records and judges every key of the run.
Judgement judge(ServiceRun& run, int retries, bool allow_left_activated) {
  Judgement j;
  j.row.jobs = kJobs;
  auto tasks = run.platform().Tasks();
  auto duplicates = run.platform().Duplicates();
  if (!tasks || !duplicates) {
    j.problems.push_back("the platform stub did not answer its control endpoint");
    return j;
  }
  for (const auto& [id, count] : duplicates->items()) {
    j.row.duplicates += count.get<int>();
    j.problems.push_back("task " + id + " was saved again");
  }

  std::map<std::string, int> stored_posts;
  for (const Value& post : run.Saves()) {
    const int status = post["status"].get<int>();
    if (status < 200 || status > 299) continue;
    const Value body = Value::parse(post["body"].get<std::string>(), nullptr, false);
    if (body.is_object() && body.contains("id")) ++stored_posts[body["id"].get<std::string>()];
  }
  for (const auto& [id, count] : stored_posts) {
    if (count > 1) j.problems.push_back("task " + id + " stored by " + std::to_string(count));
  }

  std::map<std::int64_t, std::vector<Value>> fails;
  for (Value& f : run.FailJobs()) {
    if (f.value("status", "") != "OK") {
      ++j.row.rejected_fails;
      continue;
    }
    ++j.row.fail_commands;
    fails[f["jobKey"].get<std::int64_t>()].push_back(std::move(f));
  }

  j.settled = true;
  for (int i = 0; i < kJobs; ++i) {
    const std::int64_t key = kFirstKey + i;
    const std::string id = std::to_string(key);
    int expected = retries - 1;
    bool failed_save = false;
    for (const Value& f : fails[key]) {
      const int got = f["retries"].get<int>();
      if (got != expected) {
        j.problems.push_back(id + ": FailJob with retries " + std::to_string(got) + ", expected " +
                             std::to_string(expected));
      }
      expected = got - 1;
      const std::string message = f["errorMessage"];
      const bool clear = std::any_of(
          kMessagePrefixes.begin(), kMessagePrefixes.end(), [&](const std::string& prefix) {
            return message.starts_with(prefix) && message.size() > prefix.size();
          });
      if (!clear) j.problems.push_back(id + ": unclear failure message \"" + message + "\"");
      failed_save = failed_save || message.starts_with("保存任务错误: ");
    }
    const bool saved = tasks->contains(id);
    const bool out_of_retries = !fails[key].empty() && fails[key].back()["retries"] == 0;
    j.row.saved += saved;
    j.row.failed += out_of_retries;
    if (saved && failed_save) ++j.row.saved_after_error;
    if (!saved && !out_of_retries) {
      ++j.row.left_activated;
      j.settled = false;
    }
  }
  if (allow_left_activated) j.settled = true;
  if (!allow_left_activated && j.row.left_activated > 0) {
    j.problems.push_back(std::to_string(j.row.left_activated) + " jobs neither saved nor failed");
  }
  return j;
}

// Polls until every job is saved or out of retries (at most `timeout`).
Judgement awaitSettled(ServiceRun& run, int retries, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    Judgement j = judge(run, retries, false);
    if (j.settled || Clock::now() >= deadline) return j;
    std::this_thread::sleep_for(200ms);
  }
}

// Waits until the platform has seen no request for `quiet` (at most `timeout`).
void awaitQuiet(ServiceRun& run, std::chrono::milliseconds quiet,
                std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t seen = run.platform().Requests().size();
  auto last_change = Clock::now();
  while (Clock::now() < deadline && Clock::now() - last_change < quiet) {
    std::this_thread::sleep_for(50ms);
    const std::size_t now = run.platform().Requests().size();
    if (now != seen) {
      seen = now;
      last_change = Clock::now();
    }
  }
}

void report(const std::string& run, const std::string& faults, const Judgement& j,
            const std::string& extra = "") {
  std::ostringstream line;
  line << "| " << run << " | " << kJobs << " jobs, " << kPaceMs << " ms per lookup | " << faults
       << " | " << j.row.jobs << " | " << j.row.saved << " | " << j.row.failed << " | "
       << j.row.duplicates << " | fail commands " << j.row.fail_commands << ", refused "
       << j.row.rejected_fails << ", stored though reported failed " << j.row.saved_after_error
       << ", left activated " << j.row.left_activated << extra << " |";
  std::cout << line.str() << std::endl;
  ::testing::Test::RecordProperty("row", line.str());
}

void expectSound(const Judgement& j, ServiceRun& run) {
  EXPECT_TRUE(j.problems.empty()) << ::testing::PrintToString(j.problems) << "\n"
                                  << run.Log().substr(0, 4000);
  EXPECT_EQ(j.row.duplicates, 0);
}

std::unique_ptr<ServiceRun> startLoad(ServiceOptions options, int retries) {
  options.jobs = jobs(retries);
  options.faults.insert(options.faults.begin(), pacing());
  auto run = ServiceRun::Start(std::move(options));
  if (run && !run->WaitFor(0, kSavesBeforeFault, 30s)) {
    ADD_FAILURE() << "the load did not start\n" << run->Log();
    return nullptr;
  }
  return run;
}

// Stops Redis for 1.5 s and starts it again. A restarted server has lost the
// hash; the platform side stores the token again (one that never stays cached).
bool redisOutage(ServiceRun& run) {
  if (!run.redis().Stop()) return false;
  std::this_thread::sleep_for(1500ms);
  if (!run.redis().Restart()) return false;
  run.redis().Cli({"HSET", "authToken", kProject, TokenJson(kAccessToken, 0s)});
  return true;
}

TEST(Faults, RedisStoppedAndStartedAgain) {
  ServiceOptions options;
  // A token that never stays cached: every platform call reads Redis.
  options.token_lifetime = 0s;
  // A failed job is handed out again at once and a dead Redis fails it within
  // a millisecond, so jobs with three retries all run out during the outage.
  // With more retries, jobs outlast it and show that the service reconnects.
  const int retries = 1000;
  auto run = startLoad(options, retries);
  ASSERT_NE(run, nullptr);

  ASSERT_TRUE(redisOutage(*run));
  const std::size_t saves_at_restart = run->Saves().size();

  const Judgement j = awaitSettled(*run, retries, 40s);
  ASSERT_TRUE(run->service().running()) << run->Log();
  report("Redis stopped 1.5 s, started again (jobs with 1000 retries)", "Redis down", j);
  expectSound(j, *run);
  EXPECT_TRUE(j.settled);
  // Jobs activated after the restart were saved: the service reconnected.
  EXPECT_GT(run->Saves().size(), saves_at_restart);
  EXPECT_GT(j.row.fail_commands, 0) << "the outage hit no job";
  EXPECT_EQ(run->Terminate(), 0);
}

// The same outage with jobs of only three retries: with the dependency back-off
// on, a job that failed because Redis was down is handed out again only after
// the outage, so no job runs out of retries.
TEST(Faults, RedisOutageOutlastedByTheDependencyBackOff) {
  ServiceOptions options;
  options.token_lifetime = 0s;
  // Longer than the outage: each job fails at most once while Redis is down.
  options.zeebe_settings = Value{{"dependencyRetryBackOff", 2500}};
  const int retries = 3;
  auto run = startLoad(options, retries);
  ASSERT_NE(run, nullptr);

  ASSERT_TRUE(redisOutage(*run));

  const Judgement j = awaitSettled(*run, retries, 40s);
  ASSERT_TRUE(run->service().running()) << run->Log();
  report("Redis stopped 1.5 s, started again (jobs with 3 retries, dependency back-off 2.5 s)",
         "Redis down", j);
  expectSound(j, *run);
  EXPECT_TRUE(j.settled);
  EXPECT_GT(j.row.fail_commands, 0) << "the outage hit no job";
  // No incident: every job was saved in the end.
  EXPECT_EQ(j.row.failed, 0);
  EXPECT_EQ(j.row.saved, kJobs);
  // The FailJob commands of the outage asked the engine to hold the job back.
  int held_back = 0;
  for (const Value& f : run->FailJobs()) held_back += f.value("retryBackOff", 0) == 2500;
  EXPECT_GT(held_back, 0);
  EXPECT_EQ(run->Terminate(), 0);
}

TEST(Faults, GatewayStoppedAndStartedAgain) {
  ServiceOptions options;
  options.sim_args = {"--max-long-poll-ms", "500"};
  const int retries = 3;
  auto run = startLoad(options, retries);
  ASSERT_NE(run, nullptr);

  ASSERT_TRUE(run->sim().Stop());
  std::this_thread::sleep_for(1500ms);
  // The jobs the service already had keep being worked on; let them finish, so
  // that the restarted gateway hands out only what the engine would still hold.
  awaitQuiet(*run, 500ms, 10s);
  const Judgement before = judge(*run, retries, true);
  auto tasks = run->platform().Tasks();
  ASSERT_TRUE(tasks.has_value());
  std::map<std::int64_t, int> last_retries;
  for (const Value& f : run->FailJobs()) {
    if (f.value("status", "") == "OK") {
      last_retries[f["jobKey"].get<std::int64_t>()] = f["retries"].get<int>();
    }
  }
  // The engine's view after the outage: saved jobs stay activated (they are
  // never completed), jobs out of retries are incidents, the rest are handed
  // out again with the retries they have left (a FailJob lost in the outage
  // means the job times out and comes back unchanged).
  Value carried = Value::array();
  for (int i = 0; i < kJobs; ++i) {
    const std::int64_t key = kFirstKey + i;
    if (tasks->contains(std::to_string(key))) continue;
    const int left = last_retries.contains(key) ? last_retries[key] : retries;
    if (left > 0) carried.push_back(job(key, left));
  }
  GatewaySim::Options sim;
  sim.jobs_json = *json::Marshal(carried);
  sim.extra_args = options.sim_args;
  ASSERT_TRUE(run->sim().Restart(sim));
  const std::size_t saves_at_restart = run->Saves().size();

  const Judgement j = awaitSettled(*run, retries, 40s);
  ASSERT_TRUE(run->service().running()) << run->Log();
  report("gateway stopped 1.5 s, started again", "gateway down", j,
         ", handed out again after the restart " + std::to_string(carried.size()));
  expectSound(j, *run);
  EXPECT_TRUE(j.settled);
  EXPECT_GT(carried.size(), 0u) << "the outage came after the work";
  EXPECT_GT(run->Saves().size(), saves_at_restart);
  EXPECT_EQ(before.row.duplicates, 0);
  EXPECT_EQ(run->Terminate(), 0);
}

TEST(Faults, PlatformErrorsThenSlowerThanTheClientWaits) {
  ServiceOptions options;
  options.api_timeout_seconds = 1;
  const int retries = 3;
  auto run = startLoad(options, retries);
  ASSERT_NE(run, nullptr);

  // Errors at the pace of the load, then every save answered after longer
  // than the client waits: the platform stores the task although the service
  // gave up on the answer, and the job's next activation must find it.
  ASSERT_TRUE(run->platform().ClearFaults());
  ASSERT_TRUE(run->platform().SetFault(Value{{"path", "flow/flowTask"},
                                             {"status", 500},
                                             {"delayMs", kPaceMs},
                                             {"body", "platform unavailable"}}));
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(run->platform().ClearFaults());
  ASSERT_TRUE(run->platform().SetFault(
      Value{{"path", "flow/flowTask"}, {"method", "POST"}, {"delayMs", 1500}}));
  std::this_thread::sleep_for(2500ms);
  ASSERT_TRUE(run->platform().ClearFaults());
  ASSERT_TRUE(run->platform().SetFault(pacing()));
  const std::size_t saves_at_recovery = run->Saves().size();

  const Judgement j = awaitSettled(*run, retries, 40s);
  ASSERT_TRUE(run->service().running()) << run->Log();
  report("platform 500 for 1 s, then saves answered after 1.5 s for 2.5 s (timeout 1 s)",
         "platform", j);
  expectSound(j, *run);
  EXPECT_TRUE(j.settled);
  EXPECT_GT(j.row.saved_after_error, 0) << "no save outlasted the client";
  EXPECT_GT(run->Saves().size(), saves_at_recovery);
  EXPECT_GT(j.row.fail_commands, 0) << "the faults hit no job";
  EXPECT_EQ(run->Terminate(), 0);
}

TEST(Faults, TerminateInTheMiddleOfTheLoad) {
  ServiceOptions options;
  const int retries = 3;
  auto run = startLoad(options, retries);
  ASSERT_NE(run, nullptr);

  const auto start = Clock::now();
  const int code = run->Terminate();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  ASSERT_EQ(code, 0) << run->Log();

  // Nothing changes after the exit: what was in a handler's hands finished.
  const Judgement j = judge(*run, retries, true);
  report("SIGTERM after " + std::to_string(kSavesBeforeFault) + " saves", "SIGTERM", j,
         ", shutdown " + std::to_string(took.count()) + " ms");
  expectSound(j, *run);
  EXPECT_EQ(j.row.rejected_fails, 0);
  // The longest handler (two platform calls) plus the activation's 10 s
  // long poll plus the one-second pause before the exit.
  EXPECT_LT(took, 2 * std::chrono::milliseconds(kPaceMs) + 10s + 1s + 1s);

  const std::string log = run->Log();
  // Every job a handler took ended in its line before the exit line, and the
  // log was closed after that: nothing follows it.
  const auto signal_line = log.find("接收到信号[terminated]");
  const auto exit_line = log.find("服务退出");
  ASSERT_NE(signal_line, std::string::npos)
      << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
  ASSERT_NE(exit_line, std::string::npos);
  EXPECT_LT(signal_line, exit_line);
  EXPECT_EQ(log.find('\n', exit_line) + 1, log.size()) << log.substr(exit_line);
  EXPECT_EQ(Count(log, "执行任务 [proc] 成功"), j.row.saved);
  // No handler was cut off: every lookup of a job led to its save or to a
  // FailJob. Jobs still activated were queued and never started.
  std::map<std::string, int> lookups, ends;
  for (const Value& get : run->platform().Requests()) {
    const std::string path = get["path"];
    if (get["method"] == "GET" && path.starts_with("/flow/flowTask/")) {
      ++lookups[path.substr(std::string("/flow/flowTask/").size())];
    }
  }
  for (const Value& f : run->FailJobs()) ++ends[std::to_string(f["jobKey"].get<std::int64_t>())];
  auto tasks = run->platform().Tasks();
  ASSERT_TRUE(tasks.has_value());
  for (const auto& [id, task] : tasks->items()) ++ends[id];
  EXPECT_EQ(lookups, ends);
  EXPECT_EQ(log.find("level=error"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace fennick::testsupport
