/*
 * Runs the metrics recorder and its HTTP listener as one unit. Serve hands the configured address
 * and Redis check to Server::Start, which opens the listener, installs the process-wide Recorder
 * and starts a thread that feeds it Redis results. Probe requests reach that Recorder through
 * detail::Active() rather than through the Server, so they depend on it being installed.
 * Server::Stop takes the parts down in an order that keeps the Recorder until its users have
 * ended. SetVersion has to come before Start, which passes the text to the Recorder.
 */
#include "service/metrics/server.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <prometheus/exposer.h>

#include <charconv>
#include <exception>
#include <utility>
#include <vector>

#include "service/util/strfmt/errorf.h"

namespace fennick::metrics {
namespace {

constexpr char kHealthPath[] = "/healthz";
constexpr char kReadyPath[] = "/readyz";
// Scrapes and probes are few; two request threads keep one slow client from
// holding up the others.
constexpr char kRequestThreads[] = "2";

std::string& version() {
  static std::string text;
  return text;
}

void reply(mg_connection* conn, int status, std::string body) {
  // Appended before the size is taken, so Content-Length covers it: "ok" is sent with length 3.
  body += '\n';
  const std::string length = std::to_string(body.size());
  mg_response_header_start(conn, status);
  mg_response_header_add(conn, "Content-Type", "text/plain; charset=utf-8", -1);
  mg_response_header_add(conn, "Content-Length", length.c_str(), -1);
  mg_response_header_add(conn, "Cache-Control", "no-store", -1);
  mg_response_header_send(conn);
  mg_write(conn, body.data(), body.size());
}

// CivetWeb calls this before its own handlers (the exposer's /metrics among
// them) for every request: the probe paths are answered here, since the
// exposer itself only ever answers 200 with metrics. Returns the status sent,
// or 0 to let CivetWeb go on.
int answerProbe(mg_connection* conn) {
  const mg_request_info* request = mg_get_request_info(conn);
  // A missing URI becomes "", which matches neither probe path and so falls through to CivetWeb's
  // own handling.
  const std::string_view path =
      request != nullptr && request->local_uri != nullptr ? request->local_uri : "";
  if (path != kHealthPath && path != kReadyPath) return 0;
  // Null while Start has the listener open but has not yet installed the recorder; a probe
  // arriving then gets 503.
  Recorder* recorder = detail::Active();
  if (recorder == nullptr) {
    reply(conn, 503, "metrics: not recording");
    return 503;
  }
  if (path == kHealthPath) {
    const bool live = recorder->Live();
    reply(conn, live ? 200 : 503, live ? "ok" : "worker: the job poller is not running");
    return live ? 200 : 503;
  }
  Readiness ready = recorder->Ready(std::chrono::steady_clock::now());
  const int status = ready.ready ? 200 : 503;
  reply(conn, status, std::move(ready.reason));
  return status;
}

const CivetCallbacks& callbacks() {
  static const CivetCallbacks made = [] {
    CivetCallbacks c;
    c.begin_request = answerProbe;
    return c;
  }();
  return made;
}

}  // namespace

void SetVersion(std::string text) { version() = std::move(text); }

errors::Result<std::string> ListeningPort(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Fail(errors::Errorf("metrics address %q: want host:port", address));
  }
  const std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  int number = -1;
  // from_chars stops at the first character it can't use, so "9090s" fails the end check; "70000"
  // parses but fails the range check; "-0" parses as 0 and only the digits check refuses it.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
  // Digits only: CivetWeb reads letters after the port as options (TLS, redirect).
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || number < 0 ||
      number > 65535 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return errors::Fail(errors::Errorf("metrics address %q: invalid port", address));
  }
  // CivetWeb separates listening_ports entries with commas, so a comma in the host would be read
  // as a further entry.
  if (host.find_first_of(" \t,") != std::string_view::npos) {
    return errors::Fail(errors::Errorf("metrics address %q: invalid host", address));
  }
  if (host.empty()) return std::to_string(number);
  return std::string(host) + ":" + std::to_string(number);
}

Server::Server(Recorder& recorder) : recorder_(recorder) {}

errors::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto ports = ListeningPort(options.address);
  if (!ports) return errors::Fail(ports.error());
  if (detail::Active() != nullptr) {
    return errors::Fail(errors::New("metrics: a listener is already running"));
  }
  std::unique_ptr<prometheus::Exposer> exposer;
  try {
    exposer = std::make_unique<prometheus::Exposer>(
        std::vector<std::string>{"listening_ports", *ports, "num_threads", kRequestThreads},
        &callbacks());
  } catch (const std::exception& e) {
    return errors::Fail(
        errors::Errorf("metrics: cannot listen on %q: %s", options.address, e.what()));
  }
  // Asked of the exposer rather than taken from the address, because port 0 is replaced by
  // whichever port the system chose.
  const std::vector<int> bound = exposer->GetListeningPorts();
  if (bound.empty()) {
    return errors::Fail(errors::Errorf("metrics: cannot listen on %q", options.address));
  }

  // Installed only once the listener is bound, so each failure above returns with recording still
  // off.
  Recorder& recorder = Install(std::make_unique<Recorder>(version()));
  auto server = std::unique_ptr<Server>(new Server(recorder));
  server->port_ = bound.front();
  // The exposer keeps only weak references to collectables; process_ is a member so that it lives
  // as long as the Server.
  exposer->RegisterCollectable(recorder.registry());
  exposer->RegisterCollectable(server->process_);
  server->exposer_ = std::move(exposer);
  // The raw pointer stays valid because Stop, which the destructor also calls, joins this thread
  // before the members go.
  server->checker_ = std::thread(
      [raw = server.get(), ping = std::move(options.ping),
       interval = options.ping_interval]() mutable { raw->checkRedis(std::move(ping), interval); });
  return server;
}

void Server::checkRedis(std::function<errors::Status()> ping, std::chrono::milliseconds interval) {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    // The lock is dropped during the ping so that Stop can set stopping_ meanwhile; its join still
    // waits for that ping to return.
    lock.unlock();
    std::optional<std::string> failure;
    if (ping) {
      if (auto answered = ping(); !answered) failure = answered.error().Message();
    }
    recorder_.RedisChecked(std::move(failure));
    lock.lock();
    // The predicate ignores spurious wake-ups and also catches a Stop that came during the ping,
    // before this wait began.
    stop_cv_.wait_for(lock, interval, [this] { return stopping_; });
  }
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stop_cv_.notify_all();
  // Joined with mu_ released, since the checker must take it again to see stopping_. The checker
  // and the request threads use the recorder, so both end before Uninstall.
  if (checker_.joinable()) checker_.join();
  exposer_.reset();  // stops CivetWeb and waits for its threads
  Uninstall();
}

Server::~Server() { Stop(); }

errors::Result<std::function<void()>> Serve(const config::Metrics& cfg,
                                            std::function<errors::Status()> redis_ping) {
  if (cfg.Address.empty()) return std::function<void()>([] {});
  Server::Options options;
  options.address = cfg.Address;
  options.ping = std::move(redis_ping);
  auto server = Server::Start(std::move(options));
  if (!server) return errors::Fail(server.error());
  // std::function needs a copyable target, so ownership becomes shared; dropping the last copy
  // also stops the server, through its destructor.
  std::shared_ptr<Server> running = std::move(*server);
  return std::function<void()>([running] { running->Stop(); });
}

}  // namespace fennick::metrics
