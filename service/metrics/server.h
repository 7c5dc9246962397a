// The metrics listener: one HTTP server (prometheus-cpp's exposer, which runs
// on CivetWeb) answering
//   /metrics  the recorder's series and the process's memory and CPU time in the
//             Prometheus text format;
//   /healthz  200 while a job worker's poller runs, else 503;
//   /readyz   200 when Redis answered its last PING and the gateway answers
//             activation calls (Recorder::Ready), else 503 with the reason.
// While it runs, the calls of metrics.h record; a background check PINGs Redis
// every few seconds through the function it was given (this package knows no
// Redis client). Nothing of this exists while metrics are off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "service/config/config.h"
#include "service/errors/errors.h"
#include "service/metrics/process_collector.h"
#include "service/metrics/recorder.h"

namespace prometheus {
class Exposer;
}  // namespace prometheus

namespace fennick::metrics {

// The version that fennick_build_info names. Set once at start-up.
void SetVersion(std::string version);

// The CivetWeb "listening_ports" value for a "host:port" address: the port
// alone for an empty host (every interface). Fails on anything but a host
// without blanks or commas and a decimal port up to 65535.
errors::Result<std::string> ListeningPort(std::string_view address);

class Server {
 public:
  struct Options {
    std::string address;  // host:port; port 0 takes a free one
    // Asks Redis whether it answers; called on the check's own thread. Empty:
    // Redis counts as answering.
    std::function<errors::Status()> ping{};
    std::chrono::milliseconds ping_interval{5000};
  };

  // Starts recording and listening. Fails when the address is invalid or cannot
  // be bound, or when another Server is running in this process.
  static errors::Result<std::unique_ptr<Server>> Start(Options options);
  // Stop.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops listening and checking and turns recording off; later calls do nothing.
  void Stop();
  // The port listened on.
  int port() const { return port_; }
  Recorder& recorder() { return recorder_; }

 private:
  explicit Server(Recorder& recorder);
  void checkRedis(std::function<errors::Status()> ping, std::chrono::milliseconds interval);

  Recorder& recorder_;
  std::shared_ptr<ProcessCollector> process_ = std::make_shared<ProcessCollector>();
  std::unique_ptr<prometheus::Exposer> exposer_;
  int port_ = 0;

  std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;  // guarded by mu_
  std::thread checker_;
};

// The service's metrics for `cfg`: nothing when its address is empty (the
// returned clean-up does nothing); else a running Server whose readiness check
// calls `redis_ping` (as Options::ping: empty, Redis counts as answering), and
// the clean-up that stops it. Fails like Server::Start.
errors::Result<std::function<void()>> Serve(const config::Metrics& cfg,
                                            std::function<errors::Status()> redis_ping);

}  // namespace fennick::metrics
