/*
 * Drives NewLogger with hand-built log settings and checks what it does to the level, format and
 * output of the process-wide logger. The usual path is to build a config with Settings, call
 * NewLogger, log through the logger functions, run the returned cleanup, then read the log file
 * back or look at the current output. Because the logger state is shared by every test in the
 * process, the fixture puts it back to fixed values after each test and gives each test its own
 * directory.
 */
#include "service/init/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/logger/logger.h"
#include "tests/support/log/captured_log.h"
#include "tests/support/log/captured_stream.h"

namespace fennick::initlogger {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testsupport::CapturedLog;
using testsupport::CaptureStderr;

// A file that cannot be opened yields an empty string, so a missing log shows up in the tests as a
// wrong line count.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newline is dropped and a last line without one still counts: "a\nb" and "a\nb\n" both give
// two lines, and empty text gives none.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The log section with the settings NewLogger applies; the hook settings stay empty.
config::Log Settings(std::int64_t level, std::string format, std::string output, std::string file) {
  config::Log cfg;
  cfg.Level = level;
  cfg.Format = std::move(format);
  cfg.Output = std::move(output);
  cfg.OutputFile = std::move(file);
  return cfg;
}

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps directories apart when several test processes run at once.
    dir_ = fs::temp_directory_path() /
           ("fennick-newlogger-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a directory left by an interrupted run could otherwise supply old
    // log lines.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The logger outlives the fixture; without these resets the next test would start with this
    // one's level, format and output.
    logger::SetLevel(4);
    logger::SetFormatter("");
    logger::SetOutput(logger::StandardError());
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(NewLoggerTest, FileInMissingDirectoriesIsCreatedAndAppendedToAcrossStarts) {
  const fs::path file = dir_ / "a" / "b" / "fennick.log";
  const config::Log cfg = Settings(4, "json", "file", file.string());

  auto cleanup = NewLogger(cfg);
  ASSERT_TRUE(cleanup.has_value()) << cleanup.error().Message();
  logger::Errorf("first %d", 1);
  (*cleanup)();

  // The same settings a second time stand for a restart: directories and file now exist, and
  // truncating on open would leave one line instead of two.
  auto again = NewLogger(cfg);
  ASSERT_TRUE(again.has_value());
  logger::Errorf("second");
  (*again)();

  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"first 1")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"second")"));
}

TEST_F(NewLoggerTest, CreatesDirectoriesAndFileWithOpenPermissionBits) {
  // With a common mask of 022 the requested 0777 and 0666 would appear as 0755 and 0644. The mask
  // belongs to the whole process, so it is restored before the first ASSERT, which could return
  // early.
  const mode_t old_mask = ::umask(0);
  const fs::path file = dir_ / "logs" / "x.log";
  auto cleanup = NewLogger(Settings(0, "", "file", file.string()));
  ::umask(old_mask);
  ASSERT_TRUE(cleanup.has_value());
  (*cleanup)();
  EXPECT_EQ(fs::status(dir_ / "logs").permissions(), fs::perms::all);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                fs::perms::group_read | fs::perms::group_write |
                                                fs::perms::others_read | fs::perms::others_write);
}

TEST_F(NewLoggerTest, ExistingFileIsNeverTruncated) {
  const fs::path file = dir_ / "old.log";
  std::ofstream(file) << "earlier line\n";
  auto cleanup = NewLogger(Settings(2, "", "file", file.string()));
  ASSERT_TRUE(cleanup.has_value());
  logger::Errorf("new");
  (*cleanup)();
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_THAT(lines[1], HasSubstr("msg=new"));
}

TEST_F(NewLoggerTest, DirectoryAsFileFailsWithLevelAndFormatAppliedAndOutputKept) {
  auto before = std::make_shared<CapturedLog>();
  logger::SetOutput(before);
  // Opening a directory for writing fails, which gives an error only after the level and format
  // have been set.
  auto result = NewLogger(Settings(2, "json", "file", dir_));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(), "open " + dir_.string() + ": Is a directory");
  EXPECT_EQ(logger::GetLevel(), 2u);
  EXPECT_EQ(logger::CurrentOutput(), before);
  logger::Errorf("still here");
  // One JSON line in the earlier output proves both halves: the new format is active and the
  // output was not replaced.
  ASSERT_EQ(before->lines().size(), 1u);
  EXPECT_THAT(before->lines()[0], HasSubstr(R"("msg":"still here")"));
}

TEST_F(NewLoggerTest, OutputChoice) {
  auto previous = std::make_shared<CapturedLog>();
  const struct {
    std::string output;
    std::string file;
    std::shared_ptr<logger::Output> want;
  } cases[] = {
      {"stdout", "", logger::StandardOutput()},
      {"stderr", "", logger::StandardError()},
      {"file", "", previous},  // no file named: unchanged
      {"", "", previous},
      {"STDOUT", "", previous},  // the comparison is exact
      {"console", "", previous},
  };
  for (const auto& c : cases) {
    // Each case starts from the same output; otherwise the "file" case without a name would find
    // the standard error left by the case before it.
    logger::SetOutput(previous);
    auto cleanup = NewLogger(Settings(0, "", c.output, c.file));
    ASSERT_TRUE(cleanup.has_value()) << c.output;
    EXPECT_EQ(logger::CurrentOutput(), c.want) << "output \"" << c.output << "\"";
    (*cleanup)();  // nothing to close; must not disturb the output
    EXPECT_EQ(logger::CurrentOutput(), c.want) << "output \"" << c.output << "\"";
  }
}

TEST_F(NewLoggerTest, LevelIsStoredUnchanged) {
  // 42 shows that large numbers are neither clamped nor rejected.
  for (std::int64_t level : {0, 2, 5, 6, 42}) {
    ASSERT_TRUE(NewLogger(Settings(level, "", "", "")).has_value());
    EXPECT_EQ(logger::GetLevel(), static_cast<std::uint32_t>(level));
  }
}

TEST_F(NewLoggerTest, LinesAfterCleanupAreReportedAndDoNotReachTheFile) {
  const fs::path file = dir_ / "closed.log";
  auto cleanup = NewLogger(Settings(4, "", "file", file.string()));
  ASSERT_TRUE(cleanup.has_value());
  logger::WithContext({}).Infof("before");
  (*cleanup)();
  // Cleanup closes the file but leaves it as the logger's output, so a later line fails to write
  // and the failure is reported on standard error.
  const std::string err = CaptureStderr([] { logger::WithContext({}).Infof("服务退出"); });
  EXPECT_EQ(err, "Failed to write to log, write " + file.string() + ": file already closed\n");
  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("msg=before"));
}

TEST_F(NewLoggerTest, LinesFromManyThreadsStayWholeInTheFile) {
  const fs::path file = dir_ / "threads.log";
  auto cleanup = NewLogger(Settings(4, "", "file", file.string()));
  ASSERT_TRUE(cleanup.has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 300; ++i) logger::Errorf("thread %d line %d", t, i);
    });
  }
  // All writers must finish before cleanup, or their remaining lines would meet a closed file.
  for (auto& thread : threads) thread.join();
  (*cleanup)();
  const auto lines = Lines(ReadFile(file));
  // 6 threads times 300 lines.
  ASSERT_EQ(lines.size(), 1800u);
  for (const auto& line : lines) {
    // MatchesRegex has to match the entire line, so two interleaved messages would fail here even
    // if the line count came out right.
    ASSERT_THAT(line, ::testing::MatchesRegex(
                          "time=\"[^\"]+\" level=error msg=\"thread [0-9] line [0-9]+\""));
  }
}

}  // namespace
}  // namespace fennick::initlogger
