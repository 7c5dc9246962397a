/*
 * Pins down what the logger writes, first through the pure formatting calls and then through the
 * process-wide logger. The formatting tests pass a fixed instant and a chosen time zone, so whole
 * lines can be compared byte for byte. The fixture tests swap the logger's output for an in-memory
 * capture, change level, formatter or version through the global setters, and read back the lines.
 * Because those settings outlive a test, the fixture puts them back after each one, and tests that
 * need a clean count install a capture of their own.
 */
#include "service/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log/captured_log.h"
#include "tests/support/log/captured_stream.h"

namespace fennick::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::CapturedLog;
using testsupport::CaptureStderr;

// 2024-03-05 06:07:08 UTC.
const auto kInstant = std::chrono::system_clock::from_time_t(1709618828);

// Holds the process in one time zone for a scope. The environment and the C library's zone data
// are shared by the whole process, so two of these must nest, not overlap from different threads.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv replaces the variable.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different zones, so the optional keeps them apart and the
    // variable is removed again if it was not there before.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Restores the logger's start settings around each test.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new capture for each test, so no lines carry over from the one before.
    output_ = std::make_shared<CapturedLog>();
    SetOutput(output_);
  }
  void TearDown() override {
    // Level 4 is info, and the empty format name selects text. One test also calls this itself, so
    // it has to give the same state when run twice in a row.
    SetLevel(4);
    SetFormatter("");
    SetOutput(StandardError());
    SetVersion("");
  }
  std::vector<std::string> lines() const { return output_->lines(); }

  // Shared with the logger, which writes into it while the test reads it.
  std::shared_ptr<CapturedLog> output_;
};

struct TextCase {
  const char* name;
  Level level;
  std::map<std::string, std::string> fields;
  std::string message;
  std::string want;
};

TEST(FormatTextTest, GoldenLines) {
  // POSIX zone strings count hours west of UTC, so "CST-8" lies eight hours east: 06:07:08 UTC is
  // printed as 14:07:08+08:00.
  ScopedTimeZone tz("CST-8");
  const std::string time = "time=\"2024-03-05T14:07:08+08:00\" ";
  const TextCase cases[] = {
      {"lifecycle line",
       Level::kInfo,
       {{"tag", "__main__"}, {"version", "v3.0.1"}},
       "服务退出",
       time + "level=info msg=\"服务退出\" tag=__main__ version=v3.0.1\n"},
      {"plain message stays bare", Level::kError, {}, "boom", time + "level=error msg=boom\n"},
      {"empty message has no msg key, empty value is bare",
       Level::kWarning,
       {{"version", ""}},
       "",
       time + "level=warning version=\n"},
      {"double quote escaped",
       Level::kDebug,
       {},
       "say \"hi\"",
       time + "level=debug msg=\"say \\\"hi\\\"\"\n"},
      {"characters that need no quotes",
       Level::kTrace,
       {{"k", "a-b.c/d^e_f+g@h09AZ"}},
       "x",
       time + "level=trace msg=x k=a-b.c/d^e_f+g@h09AZ\n"},
      {"colon, blank, newline and tab quoted",
       Level::kPanic,
       {{"a", "h:1"}, {"b", "two words"}, {"c", "x\ny\tz"}},
       "m",
       time + "level=panic msg=m a=\"h:1\" b=\"two words\" c=\"x\\ny\\tz\"\n"},
      {"fields sorted by byte order",
       Level::kFatal,
       {{"b", "2"}, {"B", "1"}, {"a", "3"}},
       "m",
       time + "level=fatal msg=m B=1 a=3 b=2\n"},
      {"clashing keys get a prefix and sort among the fields",
       Level::kInfo,
       {{"time", "t"}, {"level", "l"}, {"msg", "m"}, {"a", "1"}, {"g", "2"}},
       "x",
       time + "level=info msg=x a=1 fields.level=l fields.msg=m fields.time=t g=2\n"},
  };
  // The whole line is compared, including the final newline. Text output leaves out an empty
  // message but keeps an empty field as "version=", and any non-ASCII message here is quoted.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatText({c.level, kInstant, c.fields, c.message}), c.want) << c.name;
  }
}

TEST(FormatTimeTest, ZoneAsZOrOffset) {
  const struct {
    const char* tz;
    const char* want;
  } cases[] = {
      {"UTC0", "2024-03-05T06:07:08Z"},
      {"CST-8", "2024-03-05T14:07:08+08:00"},
      {"<-0330>3:30", "2024-03-05T02:37:08-03:30"},
  };
  for (const auto& c : cases) {
    // Built inside the loop so that each zone is undone before the next is set. For the last case,
    // 06:07:08 minus 3:30 gives 02:37:08 with the offset -03:30.
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(FormatTime(kInstant), c.want) << c.tz;
  }
}

// Unlike the text form, JSON sorts level, msg and time in among the fields, and keeps msg even
// when it is empty.
TEST(FormatJSONTest, GoldenLines) {
  ScopedTimeZone tz("UTC0");
  const struct {
    const char* name;
    std::map<std::string, std::string> fields;
    std::string message;
    std::string want;
  } cases[] = {
      {"lifecycle line",
       {{"tag", "__main__"}, {"version", "v3.0.1"}},
       "服务启动",
       R"({"level":"info","msg":"服务启动","tag":"__main__","time":"2024-03-05T06:07:08Z","version":"v3.0.1"})"
       "\n"},
      {"empty message kept, HTML characters escaped",
       {{"a", "<b>&"}},
       "",
       R"({"a":"\u003cb\u003e\u0026","level":"info","msg":"","time":"2024-03-05T06:07:08Z"})"
       "\n"},
      {"clashing keys prefixed",
       {{"time", "t"}, {"level", "l"}, {"msg", "m"}},
       "x \"q\"",
       R"({"fields.level":"l","fields.msg":"m","fields.time":"t","level":"info","msg":"x \"q\"","time":"2024-03-05T06:07:08Z"})"
       "\n"},
  };
  for (const auto& c : cases) {
    auto line = FormatJSON({Level::kInfo, kInstant, c.fields, c.message});
    // Has to stop the test on failure, since the next line dereferences the result.
    ASSERT_TRUE(line.has_value()) << c.name;
    EXPECT_EQ(*line, c.want) << c.name;
  }
}

TEST_F(LoggerTest, StartSettingsAreInfoTextStandardError) {
  TearDown();  // the start settings, as the process has them before NewLogger
  EXPECT_EQ(GetLevel(), 4u);
  EXPECT_EQ(CurrentOutput(), StandardError());
}

TEST_F(LoggerTest, LevelFilters) {
  // A line is written when its level number is not above the logger's: at 4 info passes and debug
  // does not. Level 0 still lets panic lines through, and 9, beyond the last level, lets trace
  // through.
  const struct {
    std::uint32_t logger_level;
    Level line_level;
    bool written;
  } cases[] = {
      {0, Level::kPanic, true},    {0, Level::kError, false}, {2, Level::kError, true},
      {2, Level::kWarning, false}, {4, Level::kInfo, true},   {4, Level::kDebug, false},
      {5, Level::kDebug, true},    {5, Level::kTrace, false}, {9, Level::kTrace, true},
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<CapturedLog>();
    SetOutput(out);
    SetLevel(c.logger_level);
    Log(c.line_level, {}, "line");
    // The same line goes through the free function and through an entry, so a passing level gives
    // two lines and a filtered one gives none.
    Entry({}).Emitf(c.line_level, "line %d", 2);
    EXPECT_EQ(out->lines().size(), c.written ? 2u : 0u)
        << "logger level " << c.logger_level << ", line level " << static_cast<int>(c.line_level);
  }
}

TEST_F(LoggerTest, FormatterIsJSONOnlyForExactLowerCaseJson) {
  const struct {
    const char* format;
    bool json;
  } cases[] = {{"json", true}, {"JSON", false}, {"", false}, {"text", false}};
  for (const auto& c : cases) {
    auto out = std::make_shared<CapturedLog>();
    SetOutput(out);
    SetFormatter(c.format);
    Log(Level::kInfo, {}, "m");
    // Guards the indexing below against an empty capture.
    ASSERT_EQ(out->lines().size(), 1u) << c.format;
    EXPECT_EQ(out->lines()[0].starts_with("{"), c.json) << c.format << ": " << out->lines()[0];
  }
}

TEST_F(LoggerTest, WithContextCarriesVersionAlwaysAndOtherValuesWhenSet) {
  EXPECT_EQ(WithContext({}).fields(), (std::map<std::string, std::string>{{"version", ""}}));

  SetVersion("v3.0.1");
  Context ctx = NewTagContext({}, "__main__");
  EXPECT_EQ(WithContext(ctx).fields(),
            (std::map<std::string, std::string>{{"tag", "__main__"}, {"version", "v3.0.1"}}));

  // Each call wraps the context it is given, so the tag set earlier is still found beneath the
  // three new values.
  ctx = NewStackContext(NewUserIDContext(NewTraceIDContext(ctx, "t-1"), "u-1"), "boom\nat x");
  EXPECT_EQ(FromTraceIDContext(ctx), "t-1");
  EXPECT_EQ(FromUserIDContext(ctx), "u-1");
  EXPECT_EQ(FromTagContext(ctx), "__main__");
  EXPECT_EQ(WithContext(ctx).fields(), (std::map<std::string, std::string>{{"stack", "boom\nat x"},
                                                                           {"tag", "__main__"},
                                                                           {"trace_id", "t-1"},
                                                                           {"user_id", "u-1"},
                                                                           {"version", "v3.0.1"}}));
  // An empty stack text is still a stack.
  EXPECT_TRUE(WithContext(NewStackContext({}, "")).fields().contains("stack"));
}

TEST_F(LoggerTest, ContextualAndModuleLevelLines) {
  SetVersion("v3.0.1");
  // Info is the start level, so without this the Debugf line below would be dropped and only three
  // lines captured.
  SetLevel(5);
  const Entry entry = WithContext(NewTagContext({}, "__main__"));
  entry.Infof("接收到信号[%s]", "hangup");
  entry.Error("100% done");  // a message, not a format
  Debugf("任务 %d", 7);
  Errorf("失败: %s", "x");
  const auto got = lines();
  ASSERT_EQ(got.size(), 4u);
  // Only the ends are matched, because these lines begin with the current time. The last two come
  // from the free functions and carry no fields, not even the version that was set.
  EXPECT_THAT(got[0], ::testing::EndsWith(
                          " level=info msg=\"接收到信号[hangup]\" tag=__main__ version=v3.0.1\n"));
  EXPECT_THAT(got[1],
              ::testing::EndsWith(" level=error msg=\"100% done\" tag=__main__ version=v3.0.1\n"));
  EXPECT_THAT(got[2], ::testing::EndsWith(" level=debug msg=\"任务 7\"\n"));
  EXPECT_THAT(got[3], ::testing::EndsWith(" level=error msg=\"失败: x\"\n"));
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStandardErrorAndLineDropped) {
  output_->FailWrites("disk on fire");
  const std::string err = CaptureStderr([] { Errorf("lost %d", 1); });
  EXPECT_EQ(err, "Failed to write to log, disk on fire\n");
  // Ends the simulated failure. The single line counted below is "kept", which shows that the lost
  // line is not stored for a later retry.
  output_->FailWrites(std::nullopt);
  Errorf("kept");
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(LoggerTest, WritesFromManyThreadsAreSerialised) {
  auto out = std::make_shared<CapturedLog>();
  SetOutput(out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Errorf("thread %d line %d", t, i);
    });
  }
  // The count is read only after every writer has ended: 8 threads of 500 lines make 4000. A zero
  // from overlaps() then shows that no two writes ran at the same time.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(out->lines().size(), 4000u);
  EXPECT_EQ(out->overlaps(), 0);
}

}  // namespace
}  // namespace fennick::logger
