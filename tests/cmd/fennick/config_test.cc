// How the fennick binary loads and prints its configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "tests/support/process/process.h"

namespace fennick::testsupport {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ConfigProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = MakeTempDir("fennick-config"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = std::filesystem::path(dir_) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  std::string dir_;
};

TEST_F(ConfigProcessTest, FailuresEndWithOneFatalLineAndStatusOne) {
  const std::string time = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  const struct {
    const char* name;
    std::string file;  // relative to the test directory, written with `text`
    std::string text;
    std::string conf;  // the --conf value, run from the test directory
    std::string line;  // regular expression of the whole standard error
  } cases[] = {
      {"not found without a directory", "config.yaml", "runmode: x\n", "config.yaml",
       time + "Fatal error config file:  Config File \"config\" Not Found in \"\\[\\]\"\n"},
      {"not found in the search directory", "etc/app.conf", "runmode: x\n", "./etc/app.conf",
       time + "Fatal error config file:  Config File \"app\" Not Found in \"\\[" + dir_ +
           "/etc\\]\"\n"},
      {"type compared letter for letter", "etc/config.yaml", "runmode: x\n", "./etc/config.YAML",
       time + "Fatal error config file:  Unsupported Config Type \"YAML\"\n"},
      {"file name without a dot", "etc/config", "runmode: x\n", "./etc/config",
       time + "Fatal error config file:  Config File \"./etc/config\" has no type extension\n"},
      {"file that does not parse", "etc/config.json", "{\"runmode\": ", "./etc/config.json",
       time + "Fatal error config file:  While parsing config: .+\n"},
      {"value that cannot be converted", "etc/config.toml", "[log]\nlevel = \"high\"\n",
       "./etc/config.toml",
       time + "unable to decode into struct:  1 error\\(s\\) decoding:\n\n\\* cannot parse "
              "'Log.Level' as int: parsing \"high\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    Write(c.file, c.text);
    auto process = Process::Start(FennickBinary(), {.args = {"--conf", c.conf}, .cwd = dir_});
    ASSERT_NE(process, nullptr);
    const auto status = process->Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(*status), 1);
    EXPECT_TRUE(std::regex_match(process->Stderr(), std::regex(c.line))) << process->Stderr();
    EXPECT_EQ(process->Stdout(), "");
  }
}

TEST_F(ConfigProcessTest, JsonFileFoundFirstIsParsedAsTheGivenType) {
  // --conf names config.yaml, but config.json comes first in the search; its YAML
  // text is parsed as YAML.
  Write("conf/config.json", "runmode: from-json-name\nlog:\n  level: 4\n");
  Write("conf/config.yaml", "runmode: from-yaml-name\n");
  auto process =
      Process::Start(FennickBinary(), {.args = {"--conf", "./conf/config.yaml"}, .cwd = dir_});
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->WaitForStderr("运行模式：from-json-name", 10s)) << process->Stderr();
  process->Signal(SIGINT);  // start-up may already have ended: no servers are named
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  // No Redis node is named, so start-up fails, before any signal is taken.
  EXPECT_EQ(ExitCode(*status), 1);
}

TEST_F(ConfigProcessTest, PrintConfigComesBeforeTheStartUpLineWithThePasswordMasked) {
  // Only what comes before the clients are built matters here, so the file need
  // not name reachable servers.
  Write("p/config.yaml",
        "runmode: print\nprintconfig: true\nredis:\n  addrs: a:1,b:2\n  password: file-secret\n");
  auto process = Process::Start(
      FennickBinary(), {.args = {"-c", "p/config.yaml"}, .cwd = dir_, .merge_stderr = true});
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->WaitForStdout("服务启动", 10s)) << process->Stdout();
  process->Signal(SIGINT);
  ASSERT_TRUE(process->Wait(10s).has_value());
  const std::string out = process->Stdout();
  const auto json_at = out.find("{\n \"RunMode\": \"print\",\n \"PrintConfig\": true,\n");
  ASSERT_NE(json_at, std::string::npos) << out;
  EXPECT_LT(json_at, out.find("服务启动"));
  EXPECT_THAT(out, HasSubstr("  \"Addrs\": [\n   \"a:1\",\n   \"b:2\"\n  ],\n"));
  EXPECT_THAT(out, HasSubstr("  \"Password\": \"******\",\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("file-secret")));
}

}  // namespace
}  // namespace fennick::testsupport
