// Start-up, signals and shutdown of the fennick binary.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "service/util/json/value.h"
#include "tests/support/process/process.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kStartLine = "msg=\"服务启动，运行模式：test，版本号：v3.0.1，进程号：";
constexpr const char* kExitLine = "msg=\"服务退出\" tag=__main__ version=v3.0.1";

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("fennick-lifecycle"); }
  void TearDown() override {
    run_.reset();  // the service may still write into the directory
    std::filesystem::remove_all(dir_);
  }

  // Starts the service as `options` say. The run (its servers and the process)
  // lasts until the next start or the end of the test.
  Process* Start(ServiceOptions options) {
    run_ = ServiceRun::Start(std::move(options));
    return run_ ? &run_->service() : nullptr;
  }

  // Starts the service with `log` as its log section (null: none) and waits for
  // its start-up line.
  Process* StartService(json::Value log, std::map<std::string, std::string> env = {}) {
    Process* process = Start({.env = std::move(env), .config_sections = {{"log", std::move(log)}}});
    if (process && !process->WaitForStderr(kStartLine, 10s)) {
      ADD_FAILURE() << "no start-up line: " << process->Stderr();
    }
    return process;
  }

  std::string dir_;
  std::unique_ptr<ServiceRun> run_;
};

// Level info, on standard error.
json::Value Verbose() { return {{"level", 4}, {"output", "stderr"}}; }

TEST_F(LifecycleTest, InterruptTerminateAndQuitShutDownWithStatusZeroAfterAPause) {
  const struct {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGQUIT, "quit"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process* process = StartService(Verbose());
    ASSERT_NE(process, nullptr);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(process->Signal(c.signal));
    const auto status = process->Wait(10s);
    const auto elapsed = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(ExitCode(*status), 0);
    EXPECT_GE(elapsed, 900ms) << "the exit pause";
    const std::string err = process->Stderr();
    const std::string received = std::string("msg=\"接收到信号[") + c.name + "]\"";
    ASSERT_THAT(err, HasSubstr(received));
    ASSERT_THAT(err, HasSubstr(kExitLine));
    EXPECT_LT(err.find(received), err.find(kExitLine));
  }
}

TEST_F(LifecycleTest, HangupIsLoggedAndIgnored) {
  Process* process = StartService(Verbose());
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Signal(SIGHUP));
  ASSERT_TRUE(process->WaitForStderr("msg=\"接收到信号[hangup]\" tag=__main__", 10s));
  EXPECT_FALSE(process->Wait(300ms).has_value()) << "still running after a hang-up";
  ASSERT_TRUE(process->Signal(SIGHUP));
  ASSERT_TRUE(process->WaitForStderr("接收到信号[hangup]", 10s, 2));
  EXPECT_TRUE(process->running());
  ASSERT_TRUE(process->Signal(SIGINT));
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
  EXPECT_EQ(Count(process->Stderr(), kExitLine), 1);
}

TEST_F(LifecycleTest, TwoQuickInterruptsShutDownOnce) {
  Process* process = StartService(Verbose());
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Signal(SIGINT));
  ASSERT_TRUE(process->Signal(SIGINT));
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(ExitCode(*status), 0);
  const std::string err = process->Stderr();
  EXPECT_EQ(Count(err, "接收到信号[interrupt]"), 1);
  EXPECT_EQ(Count(err, kExitLine), 1);
}

TEST_F(LifecycleTest, InterruptDuringShutdownPauseHasNoEffect) {
  Process* process = StartService(Verbose());
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Signal(SIGTERM));
  ASSERT_TRUE(process->WaitForStderr(kExitLine, 10s));
  ASSERT_TRUE(process->Signal(SIGINT));  // during the one-second pause
  ASSERT_TRUE(process->Signal(SIGQUIT));
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(ExitCode(*status), 0);
  EXPECT_EQ(Count(process->Stderr(), "接收到信号["), 1);
}

// The log file is a FIFO, so start-up blocks in opening it until the test reads:
// the signal sent then arrives while start-up is under way.
TEST_F(LifecycleTest, SignalDuringStartUpIsHandledWhenStartUpCompletes) {
  const std::string fifo = dir_ + "/log.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Process* process = StartService({{"level", 4}, {"output", "file"}, {"outputFile", fifo}});
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Signal(SIGINT));
  EXPECT_FALSE(process->Wait(200ms).has_value()) << "the signal must wait for start-up";

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const auto status = process->Wait(10s);
  std::string logged;
  char buffer[4096];
  for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) logged.append(buffer, n);
  ::close(reader);

  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(ExitCode(*status), 0);
  EXPECT_THAT(logged, HasSubstr("msg=\"接收到信号[interrupt]\" tag=__main__ version=v3.0.1"));
  // The log file is closed only after the exit line, which reaches it.
  EXPECT_THAT(logged, HasSubstr(kExitLine));
  EXPECT_THAT(process->Stderr(), Not(HasSubstr("Failed to write to log")));
}

TEST_F(LifecycleTest, DefaultLogLevelWritesOnlyTheStartUpLine) {
  Process* process = StartService(nullptr);
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Signal(SIGINT));
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
  // Only the service logger's lines count: the workflow client writes its own
  // console lines on standard error.
  const std::string err = process->Stderr();
  EXPECT_EQ(Count(err, " level="), 1) << err;
  EXPECT_THAT(err, HasSubstr(kStartLine));
  EXPECT_EQ(process->Stdout(), "");
}

TEST_F(LifecycleTest, EnvironmentRaisesTheLevelTheFileSets) {
  // The file's level 0 would hide the signal line; LOG.LEVEL from the environment
  // overrides it. LOG.OUTPUT has no effect: the file does not set log.output.
  Process* process = StartService({{"level", 0}}, {{"LOG.LEVEL", "4"}, {"LOG.OUTPUT", "stdout"}});
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->Signal(SIGINT));
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
  EXPECT_THAT(process->Stderr(), HasSubstr("接收到信号[interrupt]"));
  EXPECT_EQ(process->Stdout(), "");
}

TEST_F(LifecycleTest, FileOutputAppendsAcrossStarts) {
  const std::string file = dir_ + "/logs/nested/fennick.log";
  const json::Value log = {{"level", 4}, {"output", "file"}, {"outputFile", file}};
  for (int start = 1; start <= 2; ++start) {
    Process* process = StartService(log);
    ASSERT_NE(process, nullptr);
    ASSERT_TRUE(process->Signal(SIGTERM));
    const auto status = process->Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 0);
  }
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both starts' signal and exit lines: the second start appended to the first's.
  EXPECT_EQ(Count(text, "msg=\"接收到信号[terminated]\""), 2) << text;
  EXPECT_EQ(Count(text, kExitLine), 2) << text;
  EXPECT_EQ(Count(text, "\n"), 4) << text;
}

TEST_F(LifecycleTest, LogFileThatCannotBeOpenedEndsStartUpWithStatusOne) {
  const struct {
    const char* name;
    json::Value log;   // the log file is the test's directory
    std::string want;  // the error line's distinctive part; empty: no line at all
  } cases[] = {
      {"text form at level error",
       {{"level", 2}, {"output", "file"}, {"outputFile", dir_}},
       "level=error msg=\"open " + dir_ + ": Is a directory\" tag=__main__ version=v3.0.1\n"},
      {"JSON form",
       {{"level", 4}, {"format", "json"}, {"output", "file"}, {"outputFile", dir_}},
       "{\"level\":\"error\",\"msg\":\"open " + dir_ + ": Is a directory\",\"tag\":\"__main__\""},
      {"level below error writes nothing",
       {{"level", 1}, {"output", "file"}, {"outputFile", dir_}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process* process = Start({.config_sections = {{"log", c.log}}});
    ASSERT_NE(process, nullptr);
    const auto status = process->Wait(10s);
    ASSERT_TRUE(status.has_value()) << "start-up must end by itself";
    EXPECT_EQ(ExitCode(*status), 1);
    const std::string err = process->Stderr();
    EXPECT_THAT(err, HasSubstr(kStartLine));
    if (c.want.empty()) {
      EXPECT_EQ(Count(err, "level"), 1) << err;
    } else {
      EXPECT_THAT(err, HasSubstr(c.want));
      EXPECT_EQ(Count(err, "level"), 2) << err;
    }
  }
}

// A supervisor restarts a service that exits with a failure status only.
TEST_F(LifecycleTest, StartUpFailuresEndWithStatusOne) {
  const struct {
    const char* name;
    bool redis_refused;  // false: the running Redis node
    std::map<std::string, std::string> env;
    std::string want;  // part of the error line
  } cases[] = {
      {"Redis refuses", true, {}, "level=error"},
      {"bad ZEEBE_KEEP_ALIVE",
       false,
       {{"ZEEBE_KEEP_ALIVE", "soon"}},
       "keep alive must be expressed"},
      {"bad ZEEBE_AUTH_REQUEST_TIMEOUT",
       false,
       {{"ZEEBE_CLIENT_ID", "id"},
        {"ZEEBE_CLIENT_SECRET", "s"},
        {"ZEEBE_AUTH_REQUEST_TIMEOUT", "0"}},
       "ZEEBE_AUTH_REQUEST_TIMEOUT is 0"},
      {"worker setting out of range",
       false,
       {{"FENNICK_ZEEBE_CONCURRENCY", "65"}},
       "zeebe.concurrency must be 0 (default 4) or 1 to 32 (zeebe.maxJobsActive), not 65"},
      {"negative poll interval",
       false,
       {{"FENNICK_ZEEBE_POLLINTERVAL", "-1"}},
       "zeebe.pollInterval must be 0 (default 100) or 1 to 86400000, not -1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process* process = Start(
        {.env = c.env, .redis_refused = c.redis_refused, .config_sections = {{"log", Verbose()}}});
    ASSERT_NE(process, nullptr);
    const auto status = process->Wait(20s);
    ASSERT_TRUE(status.has_value()) << "start-up must end by itself";
    EXPECT_EQ(ExitCode(*status), 1);
    EXPECT_THAT(process->Stderr(), HasSubstr(c.want));
    EXPECT_THAT(process->Stderr(), Not(HasSubstr("服务退出")));
  }
}

// With log output "stdout" and nobody reading it, every log write fails: the
// service reports that on standard error and goes on instead of being killed.
TEST_F(LifecycleTest, ClosedStandardOutputDoesNotStopTheService) {
  Process* process = Start({.stdout_reader_closed = true,
                            .config_sections = {{"log", {{"level", 4}, {"output", "stdout"}}}}});
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->WaitForStderr(kStartLine, 10s)) << process->Stderr();
  // Each signal line is written to the closed output.
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(process->Signal(SIGHUP));
    ASSERT_TRUE(process->WaitForStderr("Failed to write to log, ", 10s, i)) << process->Stderr();
  }
  EXPECT_TRUE(process->running());
  ASSERT_TRUE(process->Signal(SIGTERM));
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(ExitCode(*status), 0);
}

}  // namespace
}  // namespace fennick::testsupport
