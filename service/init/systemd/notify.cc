#include "service/init/systemd/notify.h"

#include <systemd/sd-daemon.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "service/util/strfmt/errorf.h"

namespace fennick::systemd {
namespace {

Notifier::Clock::rep ticks(Notifier::Clock::time_point t) {
  const auto count = t.time_since_epoch().count();
  // 0 means "no ping due"; a clock at its epoch is moved by one tick.
  return count == 0 ? 1 : count;
}

}  // namespace

Notifier::Notifier() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  enabled_ = socket != nullptr && socket[0] != '\0';
  if (!enabled_) return;
  std::uint64_t usec = 0;
  // Negative (an unreadable WATCHDOG_USEC or WATCHDOG_PID) and 0 (none, or one
  // meant for another process) both leave the watchdog off.
  if (sd_watchdog_enabled(0, &usec) > 0) interval_ = std::chrono::microseconds(usec);
}

errors::Status Notifier::send(const char* state) {
  const int sent = sd_notify(0, state);
  if (sent < 0) {
    return errors::Fail(errors::Errorf("notify systemd of %s: %s", state, std::strerror(-sent)));
  }
  return errors::Ok();
}

errors::Status Notifier::Ready(Clock::time_point now) {
  if (!enabled_) return errors::Ok();
  if (interval_.count() > 0) {
    next_ping_.store(ticks(now + std::chrono::duration_cast<Clock::duration>(interval_ / 2)),
                     std::memory_order_relaxed);
  }
  return send("READY=1");
}

errors::Status Notifier::Stopping() {
  if (!enabled_) return errors::Ok();
  next_ping_.store(0, std::memory_order_relaxed);
  return send("STOPPING=1");
}

bool Notifier::Tick(Clock::time_point now) {
  Clock::rep due = next_ping_.load(std::memory_order_relaxed);
  if (due == 0 || ticks(now) < due) return false;
  const Clock::rep next = ticks(now + std::chrono::duration_cast<Clock::duration>(interval_ / 2));
  // Fails when Stopping came in between: no ping then.
  if (!next_ping_.compare_exchange_strong(due, next, std::memory_order_relaxed)) return false;
  (void)send("WATCHDOG=1");
  return true;
}

Notifier& ProcessNotifier() {
  static Notifier notifier;
  return notifier;
}

void PollerAlive() {
  Notifier& notifier = ProcessNotifier();
  if (notifier.watching()) notifier.Tick(Notifier::Clock::now());
}

}  // namespace fennick::systemd
