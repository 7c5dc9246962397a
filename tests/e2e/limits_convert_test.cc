// Jobs built to make template substitution expensive, against the real service:
// one that copies a 1 MB variable 600 times, and one whose wildcard path would
// take a backtracking matcher seconds. Each must end in a failed job soon after
// it is handed out, while the service's peak resident set stays small. The
// peak and the time to failure are printed for the record.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "service/util/json/json.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using json::Value;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kKey = 51;
// Far above the service's own footprint, far below what the 600 copies took.
constexpr long kMaxPeakKiB = 300 * 1024;

struct LimitCase {
  std::string name;
  Value config;
  Value variables;
  std::string message;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

LimitCase amplification() {
  Value copies = Value::array();
  for (int i = 0; i < 600; ++i) copies.push_back("${a}");
  return {"600 lone copies of a 1 MB variable", Value{{"copies", copies}},
          Value{{"#project", kProject}, {"a", std::string(1 << 20, 'a')}},
          "变量替换错误: 替换变量数据错误: substituted data would exceed 16777216 bytes"};
}

LimitCase wildcard() {
  // A 300 KB member name and a 150 KB pattern that retries after its "*" would
  // compare 150 KB at each of the name's first 150 000 positions.
  const std::string path = "*" + std::string(150000, 'a') + "b";
  return {"a 450 KB wildcard path", Value{{"t", "${" + path + "}"}},
          Value{{"#project", kProject}, {std::string(300000, 'a'), 1}},
          "变量替换错误: 替换变量数据错误: 执行运算的变量不存在"};
}

class LimitsTest : public testing::TestWithParam<LimitCase> {};

TEST_P(LimitsTest, JobFailsSoonWithinBoundedMemory) {
  const LimitCase& c = GetParam();
  ServiceOptions options;
  Value job = MakeJob(kKey, Value{{"config", json::Marshal(c.config).value()}}, c.variables);
  job["retries"] = 1;
  options.jobs.push_back(job);
  options.log_level = 4;
  auto run = ServiceRun::Start(options);
  ASSERT_NE(run, nullptr);

  auto handed_out = [](const std::vector<Value>& records) {
    for (const Value& r : records) {
      if (r["event"] == "ActivateJobsEnd" && r["jobs"].is_array() && !r["jobs"].empty()) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(run->sim().WaitForRecords(handed_out, 30s)) << run->Log();
  const auto given = Clock::now();
  ASSERT_TRUE(run->WaitFor(1, 0, 30s)) << run->Log();
  const auto failed = Clock::now();
  const long peak_kib = run->PeakResidentKiB();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(failed - given);
  std::cout << "[ measured ] " << c.name << ": failed " << elapsed.count()
            << " ms after hand-out (polled every 10 ms); service VmHWM " << peak_kib / 1024
            << " MiB\n";

  const auto fails = run->FailJobs();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0]["jobKey"].get<std::int64_t>(), kKey);
  EXPECT_EQ(fails[0]["retries"].get<int>(), 0);
  EXPECT_EQ(fails[0]["errorMessage"].get<std::string>(), c.message);
  EXPECT_LT(elapsed, 5s);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kMaxPeakKiB);
  EXPECT_TRUE(run->Saves().empty());
  EXPECT_EQ(run->Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Jobs, LimitsTest, testing::Values(amplification(), wildcard()),
                         [](const testing::TestParamInfo<LimitCase>& info) {
                           return info.index == 0 ? std::string("Amplification")
                                                  : std::string("Wildcard");
                         });

}  // namespace
}  // namespace fennick::testsupport
