// Jobs that outlive their deadline while they wait for a slow platform. Two
// service processes share one gateway whose job timeout is shorter than the
// platform takes to answer the existence lookups, so the engine hands jobs out
// again while a handler still holds them. Judged from the stub's records: every
// job ends saved exactly once.

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <thread>

#include "service/util/json/json.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kFirstKey = 91000;
// Fewer than 32, so the first worker to ask gets them all, and more than 10, so
// it does not ask again while it holds them: when they time out, the other
// worker is handed them.
constexpr int kJobs = 28;
constexpr int kSlow = 8;  // lookups answered late: two rounds of four handlers
constexpr int kSlowMs = 3000;

TEST(Deadlines, TwoWorkersAndSlowLookupsSaveEveryJobOnce) {
  ServiceOptions options;
  options.instances = 2;
  for (int i = 0; i < kJobs; ++i) {
    options.jobs.push_back(MakeJob(kFirstKey + i, Value{{"config", R"({"t":"${name}"})"}},
                                   Value{{"#project", kProject}, {"name", "x"}}));
  }
  // A job is handed out again 2 s after its activation. The first lookups find
  // what they find at once but answer only 3 s later: a worker that waited for
  // such an answer would save jobs that the engine has meanwhile handed to the
  // other worker, whose own lookups found no task either.
  options.sim_args = {"--job-timeout-ms", "2000", "--max-long-poll-ms", "200"};
  options.faults = {Value{
      {"path", "flow/flowTask"}, {"method", "GET"}, {"replyDelayMs", kSlowMs}, {"count", kSlow}}};
  auto run = ServiceRun::Start(std::move(options));
  ASSERT_NE(run, nullptr);

  // Settled: every job stored.
  const auto start = Clock::now();
  Value tasks;
  while (Clock::now() - start < 90s) {
    auto stored = run->platform().Tasks();
    if (stored) tasks = *stored;
    if (stored && static_cast<int>(tasks.size()) == kJobs) break;
    std::this_thread::sleep_for(200ms);
  }
  // Answers still held back, and later activations, must not save again: give
  // them the held-back time and two more rounds of activations.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs) + 4s);
  auto duplicates = run->platform().Duplicates();
  ASSERT_TRUE(duplicates.has_value());
  auto stored = run->platform().Tasks();
  ASSERT_TRUE(stored.has_value());

  int dup_count = 0;
  for (const auto& [id, count] : duplicates->items()) dup_count += count.get<int>();
  int left_alone = 0;
  for (int i = 0; i < run->instances(); ++i) {
    left_alone += Count(run->Log(i), "已过处理期限");
  }
  int accepted_fails = 0;
  for (const Value& f : run->FailJobs()) accepted_fails += f.value("status", "") == "OK";
  std::ostringstream row;
  row << "| two workers, job timeout 2 s, first " << kSlow << " lookups answered after "
      << kSlowMs / 1000 << " s | " << kJobs << " | " << stored->size() << " | " << accepted_fails
      << " | " << dup_count << " | left alone " << left_alone << ", peak resident "
      << run->PeakResidentKiB(0) / 1024 << " / " << run->PeakResidentKiB(1) / 1024 << " MiB |";
  std::cout << row.str() << std::endl;
  ::testing::Test::RecordProperty("row", row.str());

  EXPECT_EQ(static_cast<int>(stored->size()), kJobs) << run->Log(0).substr(0, 4000);
  EXPECT_EQ(dup_count, 0) << duplicates->dump();
  EXPECT_EQ(run->Saves().size(), static_cast<std::size_t>(kJobs)) << "every save stored a new task";
  EXPECT_GT(left_alone, 0) << "no job outlived its deadline: the run shows nothing";
  EXPECT_EQ(accepted_fails, 0) << "a job cut short by its deadline is not failed";
  EXPECT_EQ(run->Terminate(), 0);
}

}  // namespace
}  // namespace fennick::testsupport
