// The command line of the fennick binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process/process.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// What a finished run left behind. An exit code of -1 stands for a process that did not start or
// did not end in time, so checks for 0 or 2 fail on it.
struct Finished {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` and waits up to ten seconds for its end before collecting both
// outputs.
Finished RunToEnd(std::vector<std::string> args) {
  auto process = Process::Start(FennickBinary(), {.args = std::move(args)});
  if (!process) return {};
  const auto status = process->Wait(10s);
  return {status ? ExitCode(*status) : -1, process->Stdout(), process->Stderr()};
}

// One error line of the start settings' text form, with the lifecycle fields.
std::string ErrorLinePattern(const std::string& escaped_message) {
  // The message is inserted as a regular expression, so callers escape its special characters
  // themselves. The pattern ends with the line feed.
  return "time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[-+][0-9]{2}:[0-9]{2})\" "
         "level=error msg=\"" +
         escaped_message + "\" tag=__main__ version=v3\\.0\\.1\n";
}

TEST(CommandLineTest, VersionPrintsOneLineAndReadsNoConfiguration) {
  // The last case names a configuration file in a directory that should not exist: success there
  // shows that the version is printed without loading it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--version"}, {"-v"}, {"-c", "/nonexistent/config.yaml", "-v"}}) {
    const auto run = RunToEnd(args);
    EXPECT_EQ(run.exit_code, 0) << args[0];
    EXPECT_EQ(run.out, "fennick version v3.0.1\n");
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLineTest, HelpShowsTheServiceAndItsOption) {
  for (const char* flag : {"--help", "-h"}) {
    const auto run = RunToEnd({flag});
    EXPECT_EQ(run.exit_code, 0) << flag;
    EXPECT_THAT(run.out, HasSubstr("Korvane流程人工填写服务"));
    EXPECT_THAT(run.out, HasSubstr("-c,--conf"));
    EXPECT_THAT(run.out, HasSubstr("配置文件(.json,.yaml,.toml)"));
    EXPECT_EQ(run.err, "");
  }
}

TEST(CommandLineTest, UsageErrorsPrintHelpLogOneErrorLineAndExitTwo) {
  const struct {
    std::vector<std::string> args;
    bool incorrect_usage;
    // The log text puts a backslash before each quote inside msg, so the pattern has to match that
    // backslash as well as the quote.
    std::string message;  // as a regular expression
  } cases[] = {
      {{}, false, "Required flag \\\\\"conf\\\\\" not set"},
      {{"positional", "args"}, false, "Required flag \\\\\"conf\\\\\" not set"},
      {{"--conf", "x.yaml", "--bogus"}, true, "unknown option: --bogus"},
      {{"-x"}, true, "unknown option: -x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto run = RunToEnd(c.args);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.out, HasSubstr("Usage: fennick"));
    // Only an option the parser does not know earns the prefix; a missing required flag prints the
    // help without it.
    if (c.incorrect_usage) {
      EXPECT_THAT(run.out, StartsWith("Incorrect Usage. "));
    } else {
      EXPECT_THAT(run.out, ::testing::Not(HasSubstr("Incorrect Usage.")));
    }
    // regex_match must cover the whole of standard error, so a second line or any stray output
    // fails the test.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(ErrorLinePattern(c.message)))) << run.err;
  }
}

TEST(CommandLineTest, PositionalArgumentsAreIgnored) {
  // Level 4 is info; at the default level the exit line checked at the end would not be written.
  auto run = ServiceRun::Start({.config_sections = {{"log", {{"level", 4}, {"output", "stderr"}}}},
                                .command_line = [](const std::string& config) {
                                  // Stray words stand on both sides of the option, so the test
                                  // covers parsing that goes on after a positional argument and
                                  // one left over at the end.
                                  return std::vector<std::string>{"one", "-c", config, "two"};
                                }});
  ASSERT_NE(run, nullptr);
  Process* process = &run->service();
  // Waiting for the start-up line proves that the configuration between the stray words was
  // accepted, and keeps the signal from being sent too early.
  ASSERT_TRUE(process->WaitForStderr("服务启动", 10s)) << process->Stderr();
  ASSERT_TRUE(process->Signal(SIGTERM));
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
  EXPECT_THAT(process->Stderr(), HasSubstr("服务退出"));
}

}  // namespace
}  // namespace fennick::testsupport
