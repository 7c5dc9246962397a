// Readiness, stopping and watchdog pings as a service manager receives them:
// over a datagram socket that NOTIFY_SOCKET names.
#include "service/init/systemd/notify.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/notify/notify_socket.h"

namespace fennick::systemd {
namespace {

using namespace std::chrono_literals;
using testsupport::NotifySocket;
using Clock = Notifier::Clock;

constexpr const char* kVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

// Opens a socket and sets the notification variables for one test; restores
// them afterwards.
class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* value = ::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
    socket_ = NotifySocket::Open();
    ASSERT_NE(socket_, nullptr);
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      auto saved = saved_.find(name);
      if (saved == saved_.end()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, saved->second.c_str(), 1);
      }
    }
  }

  // Sets or (for nothing) removes `name`.
  static void Set(const char* name, std::optional<std::string> value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // The next message's text; empty when none arrives within `timeout`.
  std::string Next(std::chrono::milliseconds timeout = 2s) {
    auto message = socket_->Receive(timeout);
    if (!message) return {};
    EXPECT_EQ(message->sender, ::getpid());
    return message->text;
  }

  std::unique_ptr<NotifySocket> socket_;
  std::map<std::string, std::string> saved_;
};

TEST_F(NotifierTest, ReadyPingsAtHalfTheIntervalAndStoppingEndsThePings) {
  Set("NOTIFY_SOCKET", socket_->path());
  Set("WATCHDOG_USEC", "1000000");
  Notifier notifier;
  ASSERT_TRUE(notifier.enabled());
  EXPECT_EQ(notifier.watchdog_interval(), 1s);
  EXPECT_FALSE(notifier.watching());
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(notifier.Tick(start + 1h)) << "no ping before readiness";

  ASSERT_TRUE(notifier.Ready(start).has_value());
  EXPECT_EQ(Next(), "READY=1");
  EXPECT_TRUE(notifier.watching());
  EXPECT_FALSE(notifier.Tick(start + 499ms));
  EXPECT_TRUE(notifier.Tick(start + 500ms));
  EXPECT_EQ(Next(), "WATCHDOG=1");
  // The next one is due half an interval after the last ping, not after Ready.
  EXPECT_FALSE(notifier.Tick(start + 999ms));
  EXPECT_TRUE(notifier.Tick(start + 1000ms));
  EXPECT_EQ(Next(), "WATCHDOG=1");
  // A poller that was held up pings once when it runs again, then every half
  // interval from then on.
  EXPECT_TRUE(notifier.Tick(start + 10s));
  EXPECT_FALSE(notifier.Tick(start + 10s + 499ms));
  EXPECT_EQ(Next(), "WATCHDOG=1");

  ASSERT_TRUE(notifier.Stopping().has_value());
  EXPECT_EQ(Next(), "STOPPING=1");
  EXPECT_FALSE(notifier.watching());
  EXPECT_FALSE(notifier.Tick(start + 1h)) << "no ping once shutdown began";
  EXPECT_EQ(Next(100ms), "") << "nothing after STOPPING=1";
}

// WATCHDOG_PID names the process the watchdog is meant for: a process that
// inherited the variables from another one must not ping for it.
TEST_F(NotifierTest, WatchdogOnlyForThisProcessAndAReadableInterval) {
  const struct {
    const char* name;
    std::optional<std::string> usec;
    std::optional<std::string> pid;
    std::chrono::microseconds want;
  } cases[] = {
      {"interval, no pid", "200000", std::nullopt, 200ms},
      {"interval for this process", "200000", std::to_string(::getpid()), 200ms},
      {"interval for another process", "200000", std::to_string(::getppid()), 0us},
      {"no interval", std::nullopt, std::to_string(::getpid()), 0us},
      {"unreadable interval", "soon", std::nullopt, 0us},
      {"zero interval", "0", std::nullopt, 0us},
  };
  Set("NOTIFY_SOCKET", socket_->path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("WATCHDOG_USEC", c.usec);
    Set("WATCHDOG_PID", c.pid);
    Notifier notifier;
    EXPECT_EQ(notifier.watchdog_interval(), c.want);
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(notifier.Ready(start).has_value());
    EXPECT_EQ(Next(), "READY=1") << "readiness is sent with or without a watchdog";
    const bool pinged = notifier.Tick(start + 1h);
    EXPECT_EQ(pinged, c.want.count() > 0);
    if (pinged) {
      EXPECT_EQ(Next(), "WATCHDOG=1");
    }
    ASSERT_TRUE(notifier.Stopping().has_value());
    EXPECT_EQ(Next(), "STOPPING=1");
  }
}

TEST_F(NotifierTest, WithoutNotifySocketNothingIsSentOrWatched) {
  Set("WATCHDOG_USEC", "200000");
  Notifier notifier;
  EXPECT_FALSE(notifier.enabled());
  EXPECT_EQ(notifier.watchdog_interval(), 0us);
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(notifier.Ready(start).has_value());
  EXPECT_FALSE(notifier.watching()) << "PollerAlive must not read the clock";
  EXPECT_FALSE(notifier.Tick(start + 1h));
  EXPECT_TRUE(notifier.Stopping().has_value());
  EXPECT_EQ(Next(100ms), "");
}

TEST_F(NotifierTest, ASocketNobodyListensOnIsReported) {
  Set("NOTIFY_SOCKET", socket_->path() + ".gone");
  Notifier notifier;
  ASSERT_TRUE(notifier.enabled());
  auto ready = notifier.Ready();
  ASSERT_FALSE(ready.has_value());
  EXPECT_NE(ready.error().Message().find("READY=1"), std::string::npos) << ready.error().Message();
  auto stopping = notifier.Stopping();
  ASSERT_FALSE(stopping.has_value());
  EXPECT_NE(stopping.error().Message().find("STOPPING=1"), std::string::npos);
}

}  // namespace
}  // namespace fennick::systemd
