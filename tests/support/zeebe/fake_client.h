// Doubles of the workflow-engine client for tests of the code that uses it: a
// job client that records the FailJob commands a handler sends, and a client
// that opens job workers the test drives by hand. Not thread-safe: the test
// reads what they recorded after the code under test has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/errors/errors.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/job.h"

namespace fennick::testsupport {

// One FailJob command as the engine would receive it.
struct FailCommand {
  std::int64_t key;
  std::int32_t retries;
  std::string message;
  std::chrono::milliseconds back_off;
};

// Records every FailJob command and answers it with success, or with the error
// `refuse` holds.
class FakeJobClient : public zeebe::JobClient {
 public:
  errors::Status SendFailJob(std::int64_t job_key, std::int32_t retries,
                             const std::string& error_message,
                             std::chrono::milliseconds retry_back_off,
                             std::chrono::system_clock::time_point end) override;

  // The error messages of the commands, in the order sent.
  std::vector<std::string> messages() const;
  // The retry back-offs of the commands, in the order sent.
  std::vector<std::chrono::milliseconds> back_offs() const;

  std::vector<FailCommand> commands;
  std::optional<std::string> refuse;
};

// A job worker that records in `calls` how it was stopped ("Close",
// "AwaitClose").
class FakeJobWorker : public zeebe::JobWorker {
 public:
  explicit FakeJobWorker(std::vector<std::string>& calls) : calls_(calls) {}
  void Close() override { calls_.push_back("Close"); }
  void AwaitClose() override { calls_.push_back("AwaitClose"); }

 private:
  std::vector<std::string>& calls_;
};

// A workflow-engine client without a gateway. Opening a worker records
// "Open <job type>" and keeps the handler, so that the test hands jobs to it
// itself; the worker records its stop in the same `calls`, so it must not
// outlive the client. FailJob commands go to `jobs`.
class FakeClient : public zeebe::Client {
 public:
  std::unique_ptr<zeebe::JobWorker> OpenJobWorker(std::string job_type,
                                                  zeebe::JobHandler handler) override;
  errors::Status Close() override { return errors::Ok(); }
  errors::Status SendFailJob(std::int64_t job_key, std::int32_t retries,
                             const std::string& error_message,
                             std::chrono::milliseconds retry_back_off,
                             std::chrono::system_clock::time_point end) override {
    return jobs.SendFailJob(job_key, retries, error_message, retry_back_off, end);
  }

  std::vector<std::string> calls;
  zeebe::JobHandler handler;  // of the last worker opened
  FakeJobClient jobs;
};

}  // namespace fennick::testsupport
