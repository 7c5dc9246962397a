// The worker settings of the "zeebe" section: defaults, what each key sets, and
// the values refused at start-up with the key named.
#include "service/init/zeebe/worker_settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fennick::zeebe {
namespace {

using std::chrono::milliseconds;

// The section the resolver tests start from: a gateway address and a plaintext connection, with
// every worker key left as config::Zeebe initialises it. It is returned by value, so what one test
// or table row changes can't reach another.
config::Zeebe plainGateway() {
  config::Zeebe cfg;
  cfg.GatewayAddress = "zeebe:26500";
  cfg.UsePlaintextConnection = true;
  return cfg;
}

// Pins the defaults as plain numbers. The refusal texts in the table below repeat several of them,
// so a changed default has to be changed in both places: 32, for instance, is expected here and in
// each message that says "default 32".
TEST(WorkerSettingsTest, EmptyOrZeroKeepsEveryDefault) {
  auto settings = ResolveWorkerSettings(plainGateway());
  // The lines below dereference settings, so the test has to stop here when resolving failed. The
  // error is streamed only on that failure, when there is one to read.
  ASSERT_TRUE(settings) << settings.error().Message();
  EXPECT_EQ(settings->name, "default");
  EXPECT_EQ(settings->max_jobs_active, 32);
  EXPECT_EQ(settings->concurrency, 4);
  // The section holds times as plain integers in milliseconds and the settings hold them as
  // durations; 300000 is five minutes.
  EXPECT_EQ(settings->timeout, milliseconds(300000));
  EXPECT_EQ(settings->poll_interval, milliseconds(100));
  EXPECT_EQ(settings->request_timeout, milliseconds(10000));
  // A share of max_jobs_active, not a count: 0.3 of 32 is 9.6, and the worker tests see the next
  // request once 10 jobs remain. It is a floating-point value, hence the comparison with a
  // tolerance.
  EXPECT_DOUBLE_EQ(settings->poll_threshold, 0.3);
  // Zero is a real setting here and means no back-off, unlike the keys above, where zero in the
  // section selects a positive default.
  EXPECT_EQ(settings->activation_back_off_max, milliseconds(0));
  // This delay is read straight from the section by its own function, so it is checked apart from
  // the resolved settings. A section without a gateway address is enough for it.
  EXPECT_EQ(DependencyRetryBackOff(config::Zeebe{}), milliseconds(0));
  EXPECT_FALSE(settings->stream_enabled);
  // Zero means no limit: a stream opened with this default carries no deadline.
  EXPECT_EQ(settings->stream_timeout, milliseconds(0));
  EXPECT_TRUE(settings->tenant_ids.empty());
}

// One row of the table. `set` edits a plain section, and then `error` decides which way the row
// goes: a row with an error text is expected to be refused, a row without one has to bring a
// `check`.
struct Case {
  // Becomes the last part of the test's name, so it must be unique within the table and consist of
  // letters, digits or underscores.
  const char* name;
  // Takes the section by reference, so that the edits land in the copy that is resolved
  // afterwards.
  std::function<void(config::Zeebe&)> set;
  // Empty: accepted, and `check` holds; else the whole error text.
  std::string error;
  // Left null by the rows that expect an error, which can therefore end after the text. A row that
  // is accepted must set it, since calling an empty std::function throws.
  std::function<bool(const JobWorkerSettings&)> check = nullptr;
};

// googletest finds this by the argument's namespace and uses it to print a parameter. Without it a
// failure would show the row as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WorkerSettingsTableTest : public ::testing::TestWithParam<Case> {};

// Runs once per row: build the plain section, apply the row's edits, resolve, then compare either
// the error or the settings.
TEST_P(WorkerSettingsTableTest, AcceptsOrNamesTheKey) {
  const Case& c = GetParam();
  config::Zeebe cfg = plainGateway();
  c.set(cfg);
  auto settings = ResolveWorkerSettings(cfg);
  if (!c.error.empty()) {
    ASSERT_FALSE(settings);
    // The whole text is compared, so the key, its default, both bounds and the offending value are
    // all fixed by the row. Rewording a message in the resolver means updating the rows that quote
    // it.
    EXPECT_EQ(settings.error().Message(), c.error);
    // A refused row has no settings to look at and a null `check`, so the test must not go on.
    return;
  }
  ASSERT_TRUE(settings) << settings.error().Message();
  // For DependencyRetryBackOffAtItsBound getting this far is the result: its `check` returns true
  // because the settings are not where that value is read from.
  EXPECT_TRUE(c.check(*settings));
}

// Accepted rows come first, refused ones after them, and the bounds are inclusive. Times go up to
// 86400000 ms, which is 24 * 3600 * 1000, one day. In ConcurrencyBeyondInt the value is 2^32 + 2,
// which would become 2 in a 32-bit int and pass as a valid concurrency; the error has to show it
// in full. The lambda at the end names each test after its row, as in
// Worker/WorkerSettingsTableTest.AcceptsOrNamesTheKey/JobTimeout.
INSTANTIATE_TEST_SUITE_P(Worker, WorkerSettingsTableTest,
                         ::testing::Values(Case{"WorkerName",
                                                [](auto& z) { z.WorkerName = "fillin-7"; }, "",
                                                [](const auto& s) { return s.name == "fillin-7"; }},
                                           Case{"MaxJobsActiveAtItsBound",
                                                [](auto& z) { z.MaxJobsActive = 1000; }, "",
                                                [](const auto& s) {
                                                  // 1000 is the last accepted value;
                                                  // MaxJobsActiveAboveItsBound holds the other side
                                                  // with 1001.
                                                  return s.max_jobs_active == 1000;
                                                }},
                                           Case{"ConcurrencyOne",
                                                [](auto& z) { z.Concurrency = 1; }, "",
                                                [](const auto& s) { return s.concurrency == 1; }},
                                           // zeebe.concurrency is bounded by the resolved
                                           // zeebe.maxJobsActive.
                                           Case{"ConcurrencyZeroKeepsItsDefault",
                                                [](auto& z) { z.Concurrency = 0; }, "",
                                                [](const auto& s) { return s.concurrency == 4; }},
                                           Case{"ConcurrencyAtTheDefaultMaxJobsActive",
                                                [](auto& z) { z.Concurrency = 32; }, "",
                                                [](const auto& s) {
                                                  // The concurrency may equal the bound.
                                                  // max_jobs_active is checked too, to show that the
                                                  // bound was the default 32 and that the given
                                                  // concurrency did not move it.
                                                  return s.concurrency == 32 &&
                                                         s.max_jobs_active == 32;
                                                }},
                                           Case{"ConcurrencyUpToARaisedMaxJobsActive",
                                                [](auto& z) {
                                                  // Both keys are set before anything is resolved, so
                                                  // the order of the two lines doesn't matter. With
                                                  // maxJobsActive left out, the same concurrency of
                                                  // 200 would be refused against the default of 32.
                                                  z.MaxJobsActive = 200;
                                                  z.Concurrency = 200;
                                                },
                                                "",
                                                [](const auto& s) {
                                                  return s.concurrency == 200 &&
                                                         s.max_jobs_active == 200;
                                                }},
                                           Case{
                                               "ConcurrencyAtTheHighestMaxJobsActive",
                                               [](auto& z) {
                                                 // Shows that concurrency has no lower ceiling of its
                                                 // own: it may follow maxJobsActive all the way to
                                                 // the highest value that key accepts.
                                                 z.MaxJobsActive = 1000;
                                                 z.Concurrency = 1000;
                                               },
                                               "",
                                               [](const auto& s) { return s.concurrency == 1000; }},
                                           // Only a value given is bounded: a small maxJobsActive
                                           // alone keeps the default concurrency, as it always did.
                                           Case{"DefaultConcurrencyAboveALoweredMaxJobsActive",
                                                [](auto& z) { z.MaxJobsActive = 2; }, "",
                                                [](const auto& s) {
                                                  // The default of 4 stays although it is above 2, and
                                                  // it is not cut down to fit. Clamping it or applying
                                                  // the bound to defaults would start refusing or
                                                  // changing sections that set maxJobsActive alone.
                                                  return s.concurrency == 4 &&
                                                         s.max_jobs_active == 2;
                                                }},
                                           Case{"JobTimeout", [](auto& z) { z.JobTimeout = 60000; },
                                                "",
                                                [](const auto& s) {
                                                  return s.timeout == milliseconds(60000);
                                                }},
                                           Case{"PollInterval",
                                                [](auto& z) { z.PollInterval = 250; }, "",
                                                [](const auto& s) {
                                                  return s.poll_interval == milliseconds(250);
                                                }},
                                           Case{"RequestTimeout",
                                                [](auto& z) { z.RequestTimeout = 2000; }, "",
                                                [](const auto& s) {
                                                  return s.request_timeout == milliseconds(2000);
                                                }},
                                           Case{"ActivationBackOffMax",
                                                [](auto& z) { z.ActivationBackOffMax = 5000; }, "",
                                                [](const auto& s) {
                                                  return s.activation_back_off_max ==
                                                         milliseconds(5000);
                                                }},
                                           Case{
                                               "DependencyRetryBackOffAtItsBound",
                                               [](auto& z) { z.DependencyRetryBackOff = 86400000; },
                                               "", [](const auto& s) { return true; }},
                                           Case{"Streaming",
                                                [](auto& z) {
                                                  z.StreamEnabled = true;
                                                  // A positive value replaces the default of no limit.
                                                  // The range applies with streaming off as well:
                                                  // NegativeStreamTimeout leaves StreamEnabled alone
                                                  // and is still refused.
                                                  z.StreamTimeout = 60000;
                                                },
                                                "",
                                                [](const auto& s) {
                                                  return s.stream_enabled &&
                                                         s.stream_timeout == milliseconds(60000);
                                                }},
                                           Case{"TenantIds",
                                                [](auto& z) {
                                                  z.TenantIds = {"tenant-a", "<default>"};
                                                },
                                                "",
                                                [](const auto& s) {
                                                  // Vector equality covers number, order and spelling,
                                                  // so the ids must come through unchanged, including
                                                  // the one in angle brackets.
                                                  return s.tenant_ids ==
                                                         std::vector<std::string>{"tenant-a",
                                                                                  "<default>"};
                                                }},
                                           Case{"NegativeStreamTimeout",
                                                [](auto& z) { z.StreamTimeout = -1; },
                                                "zeebe.streamTimeout must be 0 (default 0) or 1 to "
                                                "86400000, not -1"},
                                           Case{"EmptyTenantId",
                                                [](auto& z) {
                                                  // The index in the message counts from zero: "a" at
                                                  // 0 is accepted, the empty string at 1 is the one
                                                  // named. An empty list, in contrast, is fine and is
                                                  // the default.
                                                  z.TenantIds = {"a", ""};
                                                },
                                                "zeebe.tenantIds[1] is empty"},
                                           Case{"NegativeMaxJobsActive",
                                                [](auto& z) { z.MaxJobsActive = -1; },
                                                "zeebe.maxJobsActive must be 0 (default 32) or 1 "
                                                "to 1000, not -1"},
                                           Case{"MaxJobsActiveAboveItsBound",
                                                [](auto& z) { z.MaxJobsActive = 1001; },
                                                "zeebe.maxJobsActive must be 0 (default 32) or 1 "
                                                "to 1000, not 1001"},
                                           Case{"ConcurrencyAboveTheDefaultMaxJobsActive",
                                                [](auto& z) { z.Concurrency = 33; },
                                                "zeebe.concurrency must be 0 (default 4) or 1 to "
                                                "32 (zeebe.maxJobsActive), not 33"},
                                           Case{"ConcurrencyAboveARaisedMaxJobsActive",
                                                [](auto& z) {
                                                  // One above the raised bound. The message has to
                                                  // quote the resolved 200, not the default of 32, or
                                                  // it would point the operator to the wrong limit.
                                                  z.MaxJobsActive = 200;
                                                  z.Concurrency = 201;
                                                },
                                                "zeebe.concurrency must be 0 (default 4) or 1 to "
                                                "200 (zeebe.maxJobsActive), not 201"},
                                           Case{"ConcurrencyAboveALoweredMaxJobsActive",
                                                [](auto& z) {
                                                  // The bound also moves down: 9 would be accepted
                                                  // under the default of 32, but not with
                                                  // maxJobsActive at 8.
                                                  z.MaxJobsActive = 8;
                                                  z.Concurrency = 9;
                                                },
                                                "zeebe.concurrency must be 0 (default 4) or 1 to 8 "
                                                "(zeebe.maxJobsActive), not 9"},
                                           Case{"NegativeConcurrency",
                                                [](auto& z) { z.Concurrency = -1; },
                                                "zeebe.concurrency must be 0 (default 4) or 1 to "
                                                "32 (zeebe.maxJobsActive), not -1"},
                                           // An out-of-range maxJobsActive is named itself, not as
                                           // the bound of concurrency.
                                           Case{"ConcurrencyWithMaxJobsActiveAboveItsBound",
                                                [](auto& z) {
                                                  // Concurrency is within maxJobsActive here, 1001 of
                                                  // 1001, so comparing the two keys alone would find
                                                  // nothing. The refusal depends on maxJobsActive
                                                  // being held to its own limit before it serves as a
                                                  // bound.
                                                  z.MaxJobsActive = 1001;
                                                  z.Concurrency = 1001;
                                                },
                                                "zeebe.maxJobsActive must be 0 (default 32) or 1 "
                                                "to 1000, not 1001"},
                                           // Would wrap to a small int if it were narrowed before
                                           // the check.
                                           Case{"ConcurrencyBeyondInt",
                                                [](auto& z) { z.Concurrency = 4294967298; },
                                                "zeebe.concurrency must be 0 (default 4) or 1 to "
                                                "32 (zeebe.maxJobsActive), not "
                                                "4294967298"},
                                           Case{"NegativeJobTimeout",
                                                [](auto& z) { z.JobTimeout = -300000; },
                                                "zeebe.jobTimeout must be 0 (default 300000) or 1 "
                                                "to 86400000, not -300000"},
                                           Case{"NegativePollInterval",
                                                [](auto& z) { z.PollInterval = -1; },
                                                "zeebe.pollInterval must be 0 (default 100) or 1 "
                                                "to 86400000, not -1"},
                                           Case{"RequestTimeoutAboveADay",
                                                [](auto& z) { z.RequestTimeout = 86400001; },
                                                "zeebe.requestTimeout must be 0 (default 10000) or "
                                                "1 to 86400000, not 86400001"},
                                           Case{"NegativeActivationBackOffMax",
                                                [](auto& z) { z.ActivationBackOffMax = -5; },
                                                "zeebe.activationBackOffMax must be 0 (default 0) "
                                                "or 1 to 86400000, not -5"},
                                           Case{"NegativeDependencyRetryBackOff",
                                                [](auto& z) { z.DependencyRetryBackOff = -1; },
                                                "zeebe.dependencyRetryBackOff must be 0 (default "
                                                "0) or 1 to 86400000, not -1"},
                                           Case{"WorkerNameTooLong",
                                                [](auto&
                                                       z) { z.WorkerName = std::string(256, 'w'); },
                                                "zeebe.workerName must be at most 255 bytes, not "
                                                "256"}),
                         [](const auto& info) { return info.param.name; });

// Covers the value itself, which the table can't: its rows see only the resolved settings. The
// table in turn covers the accepted range of the key.
TEST(WorkerSettingsTest, DependencyRetryBackOffIsTheConfiguredMilliseconds) {
  config::Zeebe cfg;
  cfg.DependencyRetryBackOff = 1500;
  EXPECT_EQ(DependencyRetryBackOff(cfg), milliseconds(1500));
}

// Failed activations wait the poll interval, then twice that, four times, ...
// up to the cap; with the cap off (or not above the poll interval) nothing is
// added to the poll tick.
TEST(WorkerSettingsTest, ActivationBackOffDoublesUpToTheCap) {
  // Filled in by hand instead of resolved from a section, because the two fields set below are the
  // ones this test varies the result with.
  JobWorkerSettings settings;
  settings.poll_interval = milliseconds(100);
  // Deliberately not the poll interval times a power of two. The doubled wait would go from 800 to
  // 1600, so the fifth failure shows that it is cut to exactly 1000 and doesn't stop at the last
  // doubling below the cap.
  settings.activation_back_off_max = milliseconds(1000);
  // For n failures the wait is 100 * 2^(n-1) ms, at most 1000: the third gives 100 * 4 = 400. Zero
  // failures add no wait. The row with a million failures guards the arithmetic, since doubling
  // that often would overflow a 64-bit count long before the cap was applied at the end.
  const struct {
    int failures;
    milliseconds want;
  } cases[] = {{0, milliseconds(0)},    {1, milliseconds(100)},       {2, milliseconds(200)},
               {3, milliseconds(400)},  {4, milliseconds(800)},       {5, milliseconds(1000)},
               {6, milliseconds(1000)}, {1000000, milliseconds(1000)}};
  for (const auto& c : cases) {
    // Adds the failure count to a failed comparison, which otherwise shows just two durations.
    SCOPED_TRACE(c.failures);
    EXPECT_EQ(ActivationBackOff(settings, c.failures), c.want);
  }
  // Same poll interval, cap switched off: five failures gave 1000 ms in the table and now give 0.
  // Zero must therefore be taken as "no back-off", neither as "no upper limit", which would give
  // 1600, nor as a reason to keep the plain poll interval of 100.
  settings.activation_back_off_max = milliseconds(0);
  EXPECT_EQ(ActivationBackOff(settings, 5), milliseconds(0));
}

}  // namespace
}  // namespace fennick::zeebe
