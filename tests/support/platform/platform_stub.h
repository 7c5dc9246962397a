// The platform stub (tools/platform-stub) as a test fixture: starts the real
// program on a free loopback port with a seed, and reads back what it saw.
//
// The program is <build>/tools/platform-stub/platform-stub, <build> being
// $FENNICK_BUILD_DIR or else the build tree that holds the test binary. It is
// started with fork/exec (no shell) and dies with the thread that started it,
// so start it from the test's main thread (SetUp or SetUpTestSuite).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::testsupport {

class PlatformStub {
 public:
  struct Options {
    // {"flowTasks": {id: record}, "users": {...}, "nodes": {...}, "models": {...},
    //  "departments": {...}, "systemVariables": [...]}
    json::Value seed = json::Value::object();
    // Accepted "Authorization" values ("Bearer abc"); empty: every request passes.
    std::vector<std::string> tokens;
    // Faults in force from the start, each {"path", "method", "status", "delayMs", "count",
    // "body", "replyDelayMs", "closeAfterStore"} (see tools/platform-stub/stub.h).
    std::vector<json::Value> faults;
  };

  // Starts the stub and waits (at most 10 s) until it listens. Returns null when
  // it could not be started; the reason is written to standard error.
  static std::unique_ptr<PlatformStub> Start(Options options);
  static std::unique_ptr<PlatformStub> Start() { return Start(Options()); }

  ~PlatformStub();
  PlatformStub(const PlatformStub&) = delete;
  PlatformStub& operator=(const PlatformStub&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:<port>", the value for the service's `api.host`.
  std::string host() const;
  // The file of the stub's request log, one JSON line per request.
  const std::string& log_path() const { return log_path_; }

  // Every request logged so far, oldest first, as the stub's JSON lines
  // ({"method", "path", "query", "headers", "body", "status"}). Numbers keep
  // their integer form.
  std::vector<json::Value> Requests() const;
  // The requests whose method and path are exactly these.
  std::vector<json::Value> Requests(const std::string& method, const std::string& path) const;
  // The same, once at least `count` of them are logged or `timeout` has passed
  // (for requests another process sends, such as the service under test).
  std::vector<json::Value> WaitForRequests(const std::string& method, const std::string& path,
                                           std::size_t count,
                                           std::chrono::milliseconds timeout) const;

  // The stored flow tasks, an object from id to record (seeded and saved).
  errors::Result<json::Value> Tasks() const;
  // How many saves repeated an id already stored, an object from id to count.
  errors::Result<json::Value> Duplicates() const;

  // Adds a fault while the stub runs ({"path", "method", "status", "delayMs", "count", "body",
  // "replyDelayMs", "closeAfterStore"}).
  errors::Status SetFault(const json::Value& fault);
  errors::Status ClearFaults();
  // Stores `record` as an existing flow task under `id`.
  errors::Status PutTask(const std::string& id, const json::Value& record);

  // Stops the stub (SIGTERM, SIGKILL after 5 s) and waits for the process.
  errors::Status Stop();

 private:
  PlatformStub() = default;
  errors::Status launch(const Options& options);
  errors::Result<json::Value> control() const;

  std::string dir_;
  std::string log_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace fennick::testsupport
