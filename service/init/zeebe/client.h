// The workflow-engine client: a gRPC channel to a Zeebe gateway, job workers
// opened on it, and the fail-job command.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/errors/errors.h"
#include "service/init/zeebe/job.h"

namespace fennick::zeebe {

// Called on a handler thread (or fiber) for every activated job.
using JobHandler = std::function<void(JobClient& client, const Job& job)>;

// An open job worker: activates jobs of one type and hands them to its handler.
class JobWorker {
 public:
  virtual ~JobWorker() = default;
  // Stops activating; jobs already handed to a handler finish, queued ones are dropped.
  virtual void Close() = 0;
  // Blocks until the worker has stopped; returns at once on a stopped worker.
  virtual void AwaitClose() = 0;
};

class Client : public JobClient {
 public:
  // Opens a job worker for `job_type` with the worker settings the client was
  // made with (by default: name "default", 5-minute job timeout, up to 32 jobs
  // held, 4 handler threads).
  virtual std::unique_ptr<JobWorker> OpenJobWorker(std::string job_type, JobHandler handler) = 0;
  // As OpenJobWorker, for a handler whose every wait goes through fibers
  // (sockets through fiber::Watch, other blocking calls through fiber::Offload)
  // and that holds no lock across such a wait: its jobs run as fibers of one
  // thread, as many at once as handler threads would. Where a client has no such
  // worker, the same as OpenJobWorker.
  virtual std::unique_ptr<JobWorker> OpenFiberJobWorker(std::string job_type, JobHandler handler) {
    return OpenJobWorker(std::move(job_type), std::move(handler));
  }
  // Closes the channel; every later call fails.
  virtual errors::Status Close() = 0;
};

}  // namespace fennick::zeebe
