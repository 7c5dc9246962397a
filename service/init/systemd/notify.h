// Notifications to the service manager (systemd) over the datagram socket it
// names in NOTIFY_SOCKET: readiness once start-up is complete, the start of
// shutdown, and watchdog pings while the job worker's poller runs. Without
// NOTIFY_SOCKET nothing is sent and no clock is read, so outside a Type=notify
// unit none of this has any effect.
#pragma once

#include <atomic>
#include <chrono>

#include "service/errors/errors.h"

namespace fennick::systemd {

// One process's notifications. Ready and Stopping are called by the lifecycle
// (main thread), Tick by the job worker's poller thread; safe for that use.
class Notifier {
 public:
  using Clock = std::chrono::steady_clock;

  // Reads the environment once: NOTIFY_SOCKET, and the watchdog (WATCHDOG_USEC,
  // WATCHDOG_PID) with sd_watchdog_enabled, which leaves it off when it is meant
  // for another process or its interval cannot be read.
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // NOTIFY_SOCKET names a socket.
  bool enabled() const { return enabled_; }
  // The watchdog interval asked of this process (WatchdogSec= of the unit);
  // zero when there is none.
  std::chrono::microseconds watchdog_interval() const { return interval_; }
  // Pings are due: Ready was sent with a watchdog on, Stopping not yet.
  bool watching() const { return next_ping_.load(std::memory_order_relaxed) != 0; }

  // Sends READY=1. With a watchdog the first ping is due half its interval after
  // `now`. An error names the state and the socket error; nothing is retried.
  errors::Status Ready(Clock::time_point now = Clock::now());
  // Sends STOPPING=1; no ping is sent after it (systemd stops watching once
  // shutdown begins, while the jobs in hand may still take minutes).
  errors::Status Stopping();
  // Sends WATCHDOG=1 when pings are due and half the interval has passed since
  // the last one (or since Ready). Returns whether a ping was due. A ping that
  // cannot be sent is not reported: the missing ping makes systemd act.
  bool Tick(Clock::time_point now);

 private:
  errors::Status send(const char* state);

  bool enabled_ = false;
  std::chrono::microseconds interval_{0};
  // When the next ping is due, in the clock's ticks since its epoch; 0 while no
  // pings are due.
  std::atomic<Clock::rep> next_ping_{0};
};

// The process's notifier, made from the environment on first use.
Notifier& ProcessNotifier();

// Called by the job worker's poller on every pass of its loop (at least every
// poll interval, and after each activation call, which the gateway may hold for
// its long-poll time plus 10 s). The watchdog ping comes from there, so a poller
// that hangs stops the pings and systemd restarts the service. Costs one atomic
// load while no watchdog is on.
void PollerAlive();

}  // namespace fennick::systemd
