// The job worker: one poller thread that activates jobs, optionally one streamer
// thread that reads the jobs the gateway pushes, and handlers that take them
// from one queue in arrival order, at most `concurrency` at once: either as many
// handler threads, or (settings.fibers) one thread that runs each job as a
// fiber, for handlers whose waits go through fibers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway.pb.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/gateway_client.h"
#include "service/init/zeebe/worker_settings.h"
#include "service/util/fiber/fiber.h"

namespace fennick::zeebe {

// The job as the handler receives it; its texts (the variables can be large)
// are moved out of `job`.
Job ToJob(gateway_protocol::ActivatedJob&& job);

// True when `status` is the client's own refusal of a message above its receive
// limit. gRPC gives it the code RESOURCE_EXHAUSTED that the gateway uses for
// back-pressure; only the text tells the two apart.
bool IsReceiveLimitError(const grpc::Status& status);

// At most one oversized-batch line per this interval, however often it happens.
inline constexpr std::chrono::seconds kOversizedReportInterval{5};

// A job stream that was open this long, or delivered a job, worked: its failure
// starts the back-off anew instead of adding to the failures before it.
inline constexpr std::chrono::seconds kStreamWorkedAfter{10};

class GatewayJobWorker final : public JobWorker {
 public:
  // Starts the threads; the first activation is made at once.
  GatewayJobWorker(std::shared_ptr<GatewayClient> client, std::string job_type, JobHandler handler,
                   JobWorkerSettings settings);
  // Closes the worker and waits until it has stopped.
  ~GatewayJobWorker() override;

  // Stops polling and streaming (cancelling the calls in flight) and handing
  // out jobs; jobs in a handler's hands finish, queued ones are dropped. Does
  // not wait.
  void Close() override;
  // Waits until the poller and every handler thread have ended.
  // Must not be called from a handler.
  void AwaitClose() override;

  // The remaining count at which jobs are requested again.
  int activation_threshold() const { return threshold_; }

 private:
  void poll();
  // One activation call asking for max_jobs_active - `held` jobs (at most the
  // batch limit); false when it failed (could not start, or ended with an error
  // status other than a batch above the receive limit).
  bool activate(int held);
  // After a batch above the receive limit: asks for half as many jobs next
  // time, and reports it through the service logger (rate-limited).
  void shrinkAfterOversized(int requested, const grpc::Status& status);
  // Queues the jobs of one activation message for the handlers.
  void enqueue(gateway_protocol::ActivateJobsResponse& response);
  // The streamer thread's loop: keeps a job stream open while the worker runs.
  void stream();
  // Waits until the worker holds fewer than max_jobs_active jobs; false when
  // it is closing.
  bool awaitStreamRoom();
  // Queues one pushed job for the handlers.
  void enqueueStreamed(gateway_protocol::ActivatedJob& job);
  // Wakes a handler for one newly queued job; mu_ held.
  void wakeHandlerFor(std::size_t count);
  // A handler thread's loop.
  void handle();
  // The fiber thread's loop.
  void handleInFibers();
  // A job waiting for a handler, and whether it came over the stream.
  struct Queued {
    Job job;
    bool streamed = false;
  };
  // The first queued job, now in hand; mu_ held.
  Queued takeQueued();
  // Runs the handler on one job and counts it finished.
  void run(const Queued& queued);

  const std::shared_ptr<GatewayClient> client_;
  const std::string job_type_;
  const JobHandler handler_;
  const JobWorkerSettings settings_;
  const int threshold_;

  // Activated jobs not yet finished by a handler; guarded by mu_. Pushed jobs
  // are counted apart: the polling arithmetic goes by polled jobs only, while
  // reading from the stream stops once both together reach max_jobs_active.
  int remaining_ = 0;
  int streamed_ = 0;
  // Upper bound of the next request's job count: max_jobs_active normally,
  // halved after each message above the receive limit (down to 1), so that one
  // oversized job no longer takes a whole batch with it, and back to
  // max_jobs_active once a job timeout has passed without such a message.
  // The poller's alone, like the times of the last refusal and report.
  int batch_limit_;
  std::optional<std::chrono::steady_clock::time_point> last_oversized_;
  std::optional<std::chrono::steady_clock::time_point> last_oversized_report_;
  CallCanceller canceller_;

  std::mutex mu_;
  std::condition_variable poller_cv_;
  std::condition_variable handler_cv_;
  std::condition_variable stream_cv_;  // the streamer waits here for room
  bool closing_ = false;
  // Set by a handler whose finished job left few enough jobs for the next
  // activation; the poller clears it. A handler wakes the poller only then, not
  // for every job.
  bool poller_due_ = false;
  // The remaining count left by the finished job that set poller_due_: the
  // activation it made due asks for max_jobs_active minus this, as if the
  // poller had looked right after that job. Jobs that run as fibers finish
  // several in one turn of the loop, so the count the poller thread finds when
  // it gets to look may already be below the threshold by several jobs. The
  // poller takes it with poller_due_, and drops it after each activation: a job
  // that finished meanwhile found the poller busy, and the jobs the activation
  // brought count too, so the next activation goes by the count it finds
  // (as every periodic tick does).
  std::optional<int> due_remaining_;
  int in_hand_ = 0;            // jobs a handler is working on
  std::deque<Queued> queued_;  // activated, waiting for a free handler
  // The fiber thread's loop while it runs, woken for new jobs and for closing.
  fiber::Loop* loop_ = nullptr;

  std::mutex join_mu_;
  std::thread poller_;
  std::thread streamer_;  // only with settings.stream_enabled
  std::vector<std::thread> handlers_;
};

}  // namespace fennick::zeebe
