// The service under a Type=notify systemd unit: readiness, watchdog pings and
// stopping as they reach the socket that NOTIFY_SOCKET names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/support/net/silent_listener.h"
#include "tests/support/notify/notify_socket.h"
#include "tests/support/process/process.h"
#include "tests/support/service/service_run.h"

namespace fennick::testsupport {
namespace {

using namespace std::chrono_literals;

// 400 ms: a ping is due every 200 ms.
constexpr const char* kWatchdogUsec = "400000";

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = NotifySocket::Open();
    ASSERT_NE(socket_, nullptr);
  }

  // Starts the service as `options` say (logging at level info on standard
  // error) and as systemd starts a Type=notify unit with a watchdog:
  // NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (its own pid) set. The run
  // lasts until the end of the test.
  Process* StartService(ServiceOptions options) {
    options.env["NOTIFY_SOCKET"] = socket_->path();
    options.env["WATCHDOG_USEC"] = kWatchdogUsec;
    options.pid_env = "WATCHDOG_PID";
    options.config_sections = {{"log", {{"level", 4}, {"output", "stderr"}}}};
    run_ = ServiceRun::Start(std::move(options));
    return run_ ? &run_->service() : nullptr;
  }

  // Counts the watchdog pings received within `window`.
  int CountPings(std::chrono::milliseconds window, pid_t sender) {
    int pings = 0;
    const auto end = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < end) {
      auto message = socket_->Receive(std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now()));
      if (!message || !message->Has("WATCHDOG=1")) continue;
      EXPECT_EQ(message->sender, sender);
      ++pings;
    }
    return pings;
  }

  std::unique_ptr<NotifySocket> socket_;
  std::unique_ptr<ServiceRun> run_;
};

TEST_F(NotifyTest, ReadyThenWatchdogPingsThenStoppingOnTerminate) {
  // Activation calls held at most 100 ms: the poller's loop turns often.
  Process* process = StartService({.sim_args = {"--max-long-poll-ms", "100"}});
  ASSERT_NE(process, nullptr);

  auto ready = socket_->WaitFor("READY=1", 15s);
  ASSERT_TRUE(ready.has_value()) << process->Stderr();
  EXPECT_EQ(ready->sender, process->pid());

  EXPECT_GE(CountPings(3s, process->pid()), 3) << process->Stderr();

  ASSERT_TRUE(process->Signal(SIGTERM));
  auto stopping = socket_->WaitFor("STOPPING=1", 10s);
  ASSERT_TRUE(stopping.has_value());
  EXPECT_EQ(stopping->sender, process->pid());
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
  EXPECT_FALSE(socket_->Receive(100ms).has_value()) << "nothing after STOPPING=1";

  // Readiness once, before any ping; stopping once, last.
  int readies = 0;
  for (const NotifyMessage& message : socket_->received()) readies += message.Has("READY=1");
  EXPECT_EQ(readies, 1);
  EXPECT_TRUE(socket_->received().front().Has("READY=1"));
  EXPECT_TRUE(socket_->received().back().Has("STOPPING=1"));
}

// The pings come from the poller's loop: while its activation call hangs on a
// gateway that never answers, the service is ready but sends no ping, so
// systemd would restart it.
TEST_F(NotifyTest, APollerStuckInItsCallSendsNoPings) {
  auto silent = SilentListener::Start();
  ASSERT_NE(silent, nullptr);
  Process* process = StartService({.zeebe_settings = {{"gatewayAddress", silent->host()}}});
  ASSERT_NE(process, nullptr);
  auto ready = socket_->WaitFor("READY=1", 15s);
  ASSERT_TRUE(ready.has_value()) << process->Stderr();
  // The call's own limit is 20 s (10 s long poll and 10 s more).
  EXPECT_EQ(CountPings(3s, process->pid()), 0);
  ASSERT_TRUE(process->Signal(SIGTERM));
  EXPECT_TRUE(socket_->WaitFor("STOPPING=1", 10s).has_value());
  const auto status = process->Wait(10s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 0);
}

// A start-up that fails never reports readiness: systemd sees the exit status.
TEST_F(NotifyTest, FailedStartUpSendsNoReadiness) {
  Process* process = StartService({.redis_refused = true});
  ASSERT_NE(process, nullptr);
  const auto status = process->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 1);
  EXPECT_FALSE(socket_->Receive(100ms).has_value());
  EXPECT_TRUE(socket_->received().empty());
}

}  // namespace
}  // namespace fennick::testsupport
