#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "internal/app/app.h"
#include "service/init/systemd/notify.h"

namespace fennick::app {
namespace {

sigset_t serviceSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGQUIT}) sigaddset(&set, signal);
  return set;
}

}  // namespace

void BlockSignals() {
  const sigset_t set = serviceSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string_view SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    case SIGQUIT:
      return "quit";
  }
  return "unknown signal";
}

errors::Status Run(const logger::Context& ctx, std::span<const Option> opts,
                   const StartSteps& steps) {
  BlockSignals();
  auto cleanup = Init(ctx, opts, steps);
  if (!cleanup) return errors::Fail(cleanup.error());

  const logger::Entry entry = logger::WithContext(ctx);
  // Start-up is complete and the job worker runs: under a Type=notify unit the
  // service counts as started only from here, and the watchdog starts.
  if (auto sent = systemd::ProcessNotifier().Ready(); !sent) {
    entry.Warnf("%s", sent.error().Message());
  }
  const sigset_t set = serviceSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    entry.Infof("接收到信号[%s]", SignalName(signal));
    if (signal != SIGHUP) break;
  }
  // The jobs in hand may take minutes to finish; systemd shows the unit as
  // stopping meanwhile and no longer expects watchdog pings.
  if (auto sent = systemd::ProcessNotifier().Stopping(); !sent) {
    entry.Warnf("%s", sent.error().Message());
  }

  cleanup->services();
  entry.Infof("服务退出");
  cleanup->logger();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The signals stay blocked until the process has ended, so a further one is
  // never acted on. Worker threads may still exist: end without running the
  // destructors of static objects they could be using.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace fennick::app
