/*
 * Checks start-up in two parts. Init runs with fake steps that append their names to calls_, so a
 * test can compare the exact order of steps and clean-ups, and replace one step with a failing one
 * before it calls RunInit. BuildInjector runs for real on settings it must refuse, and its error
 * text is compared word for word. Both parts work on the process-wide configuration appconfig::C,
 * and the fixture also redirects the global logger, so these are put back for the tests that
 * follow.
 */
#include "internal/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/app/config/config.h"
#include "tests/support/log/captured_log.h"

namespace fennick::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Init's collaborators replaced by steps that record what ran, in order.
class InitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = std::make_shared<testsupport::CapturedLog>();
    logger::SetOutput(output_);
    logger::SetVersion("v3.0.1");
    steps_.load_config = [this](const std::string& path) {
      calls_.push_back("load " + path);
      // Stands in for a value read from the file; the start line is expected to show it.
      appconfig::C.RunMode = "debug";
    };
    steps_.print_config = [this] { calls_.push_back("print"); };
    steps_.init_logger = [this]() -> errors::Result<CleanFunc> {
      calls_.push_back("logger");
      // The clean-ups record themselves through the fixture, so they may only be called while it
      // lives.
      return CleanFunc([this] { calls_.push_back("logger clean"); });
    };
    steps_.build_injector = [this]() -> errors::Result<BuiltInjector> {
      calls_.push_back("injector");
      return BuiltInjector{Injector{}, [this] { calls_.push_back("injector clean"); }};
    };
    steps_.start_worker = [this](Injector&) {
      calls_.push_back("worker");
      return CleanFunc([this] { calls_.push_back("worker clean"); });
    };
  }
  void TearDown() override {
    logger::SetOutput(logger::StandardError());
    logger::SetVersion("");
    appconfig::C = appconfig::Config{};
  }

  // The file is set twice on purpose: the tests expect only ./conf/config.yaml to be loaded, so
  // the later option wins. The steps are passed as they stand at the call, so a test changes them
  // first.
  errors::Result<CleanUp> RunInit() {
    const Option opts[] = {SetConfigFile("./conf/first.yaml"), SetVersion("v3.0.1"),
                           SetConfigFile("./conf/config.yaml")};
    return Init(logger::NewTagContext({}, "__main__"), opts, steps_);
  }

  std::shared_ptr<testsupport::CapturedLog> output_;
  StartSteps steps_;
  std::vector<std::string> calls_;
};

TEST_F(InitTest, StartsInOrderAndCleansUpWorkerThenInjectorThenLogger) {
  auto cleanup = RunInit();
  ASSERT_TRUE(cleanup.has_value());
  EXPECT_THAT(calls_,
              ElementsAre("load ./conf/config.yaml", "print", "logger", "injector", "worker"));
  // Forgets the start steps, so the lists below hold clean-ups only.
  calls_.clear();
  // The worker was started with the injector, so it must stop before the injector is taken apart.
  // The logger has its own call, which leaves logging available until the services are down.
  cleanup->services();
  EXPECT_THAT(calls_, ElementsAre("worker clean", "injector clean"));
  cleanup->logger();
  EXPECT_THAT(calls_, ElementsAre("worker clean", "injector clean", "logger clean"));
}

TEST_F(InitTest, LogsTheStartLineBeforeLoggingIsSetUp) {
  steps_.init_logger = [this]() -> errors::Result<CleanFunc> {
    calls_.push_back("logger");
    // Checked inside the step, because after Init returns the line's presence would no longer tell
    // whether it came first.
    EXPECT_EQ(output_->lines().size(), 1u) << "the start line comes before logging is set up";
    return CleanFunc([] {});
  };
  ASSERT_TRUE(RunInit().has_value());
  ASSERT_EQ(output_->lines().size(), 1u);
  // The match begins at the level, leaving out what precedes it, and the closing line break makes
  // the version the last field. The mode "debug" is set by the fake load step, so the line also
  // has to come after the configuration is loaded.
  EXPECT_THAT(output_->lines()[0],
              HasSubstr(" level=info msg=\"服务启动，运行模式：debug，版本号：v3.0.1，进程号：" +
                        std::to_string(::getpid()) + "\" tag=__main__ version=v3.0.1\n"));
}

TEST_F(InitTest, LoggerFailureStopsStartUp) {
  steps_.init_logger = [this]() -> errors::Result<CleanFunc> {
    calls_.push_back("logger");
    return errors::Fail(errors::New("open /var/log: is a directory"));
  };
  auto cleanup = RunInit();
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_EQ(cleanup.error().Message(), "open /var/log: is a directory");
  // ElementsAre matches the whole list, so this also proves that neither the injector nor the
  // worker was begun.
  EXPECT_THAT(calls_, ElementsAre("load ./conf/config.yaml", "print", "logger"));
}

TEST_F(InitTest, InjectorFailureLeavesTheLoggerCleanUpUncalled) {
  steps_.build_injector = [this]() -> errors::Result<BuiltInjector> {
    calls_.push_back("injector");
    return errors::Fail(errors::New("dial tcp: refused"));
  };
  auto cleanup = RunInit();
  ASSERT_FALSE(cleanup.has_value());
  EXPECT_EQ(cleanup.error().Message(), "dial tcp: refused");
  // The logger step had succeeded, yet "logger clean" is absent: Init returns only the error and
  // does not undo that step itself.
  EXPECT_THAT(calls_, ElementsAre("load ./conf/config.yaml", "print", "logger", "injector"));
}

// Settings that cannot work end start-up with an error naming the key, before
// any connection is made (the addresses here lead nowhere).
TEST(BuildInjectorTest, RefusesSettingsThatCannotWork) {
  // A value from the caller's environment could stand in for the gateway address that one case
  // clears, and that case would then not be refused.
  for (const char* name : {"ZEEBE_ADDRESS", "ZEEBE_HOST", "ZEEBE_PORT"}) ::unsetenv(name);
  struct Case {
    const char* name;
    std::function<void(appconfig::Config&)> set;
    std::string error;
  };
  // Each case breaks one setting of a configuration that is otherwise filled in. In the third,
  // maxJobsActive is left unset and counts as its default 32, so a concurrency of 65 is refused
  // with 32 as the upper bound.
  const Case cases[] = {
      {"no job type", [](auto& c) { c.FlowTypeName.clear(); },
       "flowTypeName is empty: it names the job type to work on"},
      {"no gateway address", [](auto& c) { c.Zeebe.GatewayAddress.clear(); },
       "zeebe.gatewayAddress is empty: set it, or ZEEBE_ADDRESS or ZEEBE_HOST/ZEEBE_PORT"},
      {"more handled than held", [](auto& c) { c.Zeebe.Concurrency = 65; },
       "zeebe.concurrency must be 0 (default 4) or 1 to 32 (zeebe.maxJobsActive), not 65"},
      {"negative job count", [](auto& c) { c.Zeebe.MaxJobsActive = -1; },
       "zeebe.maxJobsActive must be 0 (default 32) or 1 to 1000, not -1"},
      {"negative dependency back-off", [](auto& c) { c.Zeebe.DependencyRetryBackOff = -1; },
       "zeebe.dependencyRetryBackOff must be 0 (default 0) or 1 to 86400000, not -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts afresh each round, so a bad value from one case cannot cause the error expected of
    // the next.
    appconfig::C = appconfig::Config{};
    appconfig::C.FlowTypeName = "fillin";
    appconfig::C.Zeebe.GatewayAddress = "127.0.0.1:1";
    appconfig::C.Zeebe.UsePlaintextConnection = true;
    appconfig::C.Redis.Addrs = {"127.0.0.1:1"};
    c.set(appconfig::C);
    auto built = BuildInjector();
    ASSERT_FALSE(built.has_value());
    // The exact text shows that the setting itself was refused; a failed connection to port 1
    // would read differently.
    EXPECT_EQ(built.error().Message(), c.error);
  }
  appconfig::C = appconfig::Config{};
}

}  // namespace
}  // namespace fennick::app
