// The service under a Type=notify systemd unit: readiness, watchdog pings and
// stopping as they reach the socket that NOTIFY_SOCKET names.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "tests/cmd/fennick/service_config.h"
#include "tests/support/gateway/gateway_sim.h"
#include "tests/support/net/free_port.h"
#include "tests/support/net/silent_listener.h"
#include "tests/support/notify/notify_socket.h"
#include "tests/support/process/process.h"

namespace fennick::testsupport {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLog = "log:\n  level: 4\n  output: stderr\n";
// 400 ms: a ping is due every 200 ms.
constexpr const char* kWatchdogUsec = "400000";

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("fennick-notify-test");
    socket_ = NotifySocket::Open();
    ASSERT_NE(socket_, nullptr);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Starts the service as systemd starts a Type=notify unit with a watchdog:
  // NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID (its own pid) set. A
  // non-empty `gateway` replaces the configured gateway address.
  std::unique_ptr<Process> StartService(const std::string& gateway,
                                        const std::string& redis_address = "") {
    const std::string config = WriteServiceConfig(dir_, kLog, redis_address);
    std::map<std::string, std::string> env = {{"NOTIFY_SOCKET", socket_->path()},
                                              {"WATCHDOG_USEC", kWatchdogUsec}};
    if (!gateway.empty()) env["FENNICK_ZEEBE_GATEWAYADDRESS"] = gateway;
    return Process::Start(FennickBinary(),
                          {.args = {"--conf", config}, .env = env, .pid_env = "WATCHDOG_PID"});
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

  std::string dir_;
  std::unique_ptr<NotifySocket> socket_;
};

TEST_F(NotifyTest, ReadyThenWatchdogPingsThenStoppingOnTerminate) {
  // Activation calls held at most 100 ms: the poller's loop turns often.
  auto sim = GatewaySim::Start({.jobs_json = "", .extra_args = {"--max-long-poll-ms", "100"}});
  ASSERT_NE(sim, nullptr);
  auto process = StartService(sim->address());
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
  auto process = StartService(silent->host());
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
  const std::string refused = "127.0.0.1:" + std::to_string(FreeLoopbackPort());
  auto process = StartService("", refused);
  ASSERT_NE(process, nullptr);
  const auto status = process->Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(ExitCode(*status), 1);
  EXPECT_FALSE(socket_->Receive(100ms).has_value());
  EXPECT_TRUE(socket_->received().empty());
}

}  // namespace
}  // namespace fennick::testsupport
