#include "service/init/zeebe/job_worker.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "service/init/systemd/notify.h"
#include "service/init/zeebe/console.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::zeebe {

Job ToJob(gateway_protocol::ActivatedJob&& job) {
  Job result;
  result.Key = job.key();
  result.Type = std::move(*job.mutable_type());
  result.ProcessInstanceKey = job.processinstancekey();
  result.BpmnProcessId = std::move(*job.mutable_bpmnprocessid());
  result.ProcessDefinitionVersion = job.processdefinitionversion();
  result.ProcessDefinitionKey = job.processdefinitionkey();
  result.ElementId = std::move(*job.mutable_elementid());
  result.ElementInstanceKey = job.elementinstancekey();
  result.CustomHeaders = std::move(*job.mutable_customheaders());
  result.Worker = std::move(*job.mutable_worker());
  result.Retries = job.retries();
  result.Deadline = job.deadline();
  result.Variables = std::move(*job.mutable_variables());
  result.TenantId = std::move(*job.mutable_tenantid());
  result.ReceivedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  return result;
}

bool IsReceiveLimitError(const grpc::Status& status) {
  // gRPC's wording: "Received message larger than max (<size> vs. <limit>)".
  return status.error_code() == grpc::StatusCode::RESOURCE_EXHAUSTED &&
         status.error_message().find("larger than max") != std::string::npos;
}

GatewayJobWorker::GatewayJobWorker(std::shared_ptr<GatewayClient> client, std::string job_type,
                                   JobHandler handler, JobWorkerSettings settings)
    : client_(std::move(client)),
      job_type_(std::move(job_type)),
      handler_(std::move(handler)),
      settings_(std::move(settings)),
      // std::lround rounds half away from zero: 32 * 0.3 = 9.6 gives 10.
      threshold_(
          static_cast<int>(std::lround(settings_.max_jobs_active * settings_.poll_threshold))),
      batch_limit_(settings_.max_jobs_active) {
  if (settings_.fibers) {
    handlers_.emplace_back([this] { handleInFibers(); });
  } else {
    for (int i = 0; i < settings_.concurrency; ++i) handlers_.emplace_back([this] { handle(); });
  }
  if (settings_.stream_enabled) streamer_ = std::thread([this] { stream(); });
  poller_ = std::thread([this] { poll(); });
}

GatewayJobWorker::~GatewayJobWorker() {
  Close();
  AwaitClose();
}

void GatewayJobWorker::Close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    if (loop_ != nullptr) loop_->Wake();
  }
  poller_cv_.notify_all();
  handler_cv_.notify_all();
  stream_cv_.notify_all();
  // An activation may be long-polling for seconds, and a stream is open until
  // cancelled; closing waits for neither.
  canceller_.CancelAll();
}

void GatewayJobWorker::AwaitClose() {
  std::lock_guard lock(join_mu_);
  if (poller_.joinable()) poller_.join();
  if (streamer_.joinable()) streamer_.join();
  for (auto& handler : handlers_) {
    if (handler.joinable()) handler.join();
  }
  std::lock_guard queue_lock(mu_);
  queued_.clear();
  metrics::JobsQueued(0);
}

void GatewayJobWorker::poll() {
  const metrics::PollerScope alive(settings_.request_timeout);
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(mu_);
  int held = remaining_;
  lock.unlock();
  // Consecutive failed activations, and the earliest time of the next one.
  int failures = activate(held) ? 0 : 1;
  Clock::time_point not_before = Clock::now() + ActivationBackOff(settings_, failures);
  lock.lock();
  // A count recorded during an activation is stale once it has ended.
  due_remaining_.reset();
  while (!closing_) {
    const auto tick = std::max(Clock::now() + settings_.poll_interval, not_before);
    poller_cv_.wait_until(lock, tick, [this] { return closing_ || poller_due_; });
    if (closing_) break;
    poller_due_ = false;
    systemd::PollerAlive();  // the watchdog ping: stops when this loop hangs
    // The count left by the job that made this activation due; on a periodic
    // tick, the count now. No job arrives between activations, so a recorded
    // count is never below the current one, and the request never makes the
    // worker hold more than max_jobs_active.
    held = due_remaining_.value_or(remaining_);
    due_remaining_.reset();
    if (held <= threshold_ && Clock::now() >= not_before) {
      lock.unlock();
      failures = activate(held) ? 0 : failures + 1;
      not_before = Clock::now() + ActivationBackOff(settings_, failures);
      lock.lock();
      due_remaining_.reset();  // stale, as after the first activation
    }
  }
}

bool GatewayJobWorker::activate(int held) {
  gateway_protocol::ActivateJobsRequest request;
  request.set_type(job_type_);
  request.set_worker(settings_.name);
  request.set_timeout(settings_.timeout.count());
  // The jobs of a refused message stay locked on the gateway for the job
  // timeout and then come back together with the oversized one; the lowered
  // limit holds until a whole job timeout has passed without a refusal, so that
  // they are not refused with it again and again.
  if (last_oversized_ && std::chrono::steady_clock::now() - *last_oversized_ >= settings_.timeout) {
    batch_limit_ = settings_.max_jobs_active;
    last_oversized_.reset();
  }
  const int requested = std::min(settings_.max_jobs_active - held, batch_limit_);
  request.set_maxjobstoactivate(requested);
  request.set_requesttimeout(settings_.request_timeout.count());
  for (const auto& tenant : settings_.tenant_ids) request.add_tenantids(tenant);
  int received = 0;
  // The gateway may hold the call for the long-poll time; give it 10 s more.
  const auto deadline = settings_.request_timeout + std::chrono::seconds(10);

  auto outcome =
      client_->ActivateJobs(request, deadline, canceller_,
                            [this, &received](gateway_protocol::ActivateJobsResponse& response) {
                              received += response.jobs_size();
                              enqueue(response);
                            });

  if (canceller_.cancelled()) return true;  // closing: a cancelled call is no failure
  using Kind = ActivationOutcome::Kind;
  // A message refused for its size is this worker's failure to receive, not the
  // gateway's back-pressure, though both come as RESOURCE_EXHAUSTED.
  const bool oversized = outcome.kind == Kind::kFinished && IsReceiveLimitError(outcome.status);
  metrics::ActivationDone(outcome.kind == Kind::kFinished && !oversized,
                          static_cast<int>(outcome.status.error_code()), received);
  switch (outcome.kind) {
    case Kind::kOpenFailed:
      PrintLine(strfmt::Format("worker '%s' failed to open job stream: %s", settings_.name,
                               outcome.error));
      break;
    case Kind::kReopenFailed:
      PrintLine(strfmt::Format("Failed to reopen job polling stream: %s\n", outcome.error));
      break;
    case Kind::kFinished:
      if (oversized) {
        // The gateway works; the next, smaller request is due at the next tick.
        shrinkAfterOversized(requested, outcome.status);
        return true;
      }
      if (outcome.status.ok()) return true;
      // RESOURCE_EXHAUSTED from the gateway means it is busy; trying again
      // shortly is the expected answer, not something to report (but the
      // back-off still eases the load).
      if (outcome.status.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED) {
        PrintLine(strfmt::Format("Failed to activate jobs for worker '%s': %s\n", settings_.name,
                                 StatusText(outcome.status)));
      }
      break;
  }
  return false;
}

void GatewayJobWorker::shrinkAfterOversized(int requested, const grpc::Status& status) {
  batch_limit_ = std::max(1, requested / 2);
  const auto now = std::chrono::steady_clock::now();
  last_oversized_ = now;
  if (last_oversized_report_ && now - *last_oversized_report_ < kOversizedReportInterval) return;
  last_oversized_report_ = now;
  // The jobs of the refused message stay activated on the gateway until their
  // timeout; the operator must learn why they are not handled.
  logger::Errorf(
      "worker '%s': a message of activated jobs exceeds the receive limit (zeebe.maxMessageSize); "
      "its jobs come back after their timeout; asking for at most %d jobs at a time: "
      "%s",
      settings_.name, batch_limit_, StatusText(status));
}

void GatewayJobWorker::enqueue(gateway_protocol::ActivateJobsResponse& response) {
  const int count = response.jobs_size();
  {
    std::lock_guard lock(mu_);
    remaining_ += count;
    // Jobs that arrive while closing are not handed out; the engine activates
    // them again after their timeout.
    if (closing_) return;
    for (auto& job : *response.mutable_jobs()) queued_.push_back({ToJob(std::move(job)), false});
    wakeHandlerFor(count);
  }
}

void GatewayJobWorker::wakeHandlerFor(std::size_t count) {
  metrics::JobsQueued(queued_.size());
  // The fiber thread takes new jobs when it has room; while it is full it
  // takes them as jobs finish, without being woken.
  if (loop_ != nullptr && in_hand_ < settings_.concurrency) loop_->Wake();
  // One waiting handler per job; a handler still busy takes the next job from
  // the queue when it finishes, without being woken.
  for (std::size_t i = 0; i < count; ++i) handler_cv_.notify_one();
}

void GatewayJobWorker::stream() {
  using Clock = std::chrono::steady_clock;
  gateway_protocol::StreamActivatedJobsRequest request;
  request.set_type(job_type_);
  request.set_worker(settings_.name);
  request.set_timeout(settings_.timeout.count());
  for (const auto& tenant : settings_.tenant_ids) request.add_tenantids(tenant);

  int failures = 0;  // streams in a row that failed without having worked
  while (true) {
    const auto opened = Clock::now();
    int received = 0;
    const ActivationOutcome outcome = client_->StreamActivatedJobs(
        request, settings_.stream_timeout, canceller_, [this] { return awaitStreamRoom(); },
        [this, &received](gateway_protocol::ActivatedJob& job) {
          ++received;
          enqueueStreamed(job);
        });
    if (canceller_.cancelled()) return;  // closing: a cancelled stream is no failure

    using Kind = ActivationOutcome::Kind;
    const grpc::Status& status = outcome.status;
    // A stream that lived out its lifetime is opened again at once; one that
    // the gateway ended is opened again after a poll interval; one that failed
    // after that and the back-off of failed activations.
    // The stream's deadline is its lifetime and the call has no other; gRPC may
    // report it a little before this thread's clock has gone that far.
    const bool lifetime_over = outcome.kind == Kind::kFinished &&
                               status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
                               settings_.stream_timeout.count() > 0;
    const bool ended = outcome.kind == Kind::kFinished && (status.ok() || lifetime_over);
    metrics::StreamEnded(ended);
    std::chrono::milliseconds wait{0};
    if (ended) {
      failures = 0;
      if (!lifetime_over) wait = settings_.poll_interval;
    } else {
      const bool worked = received > 0 || Clock::now() - opened >= kStreamWorkedAfter;
      failures = worked ? 1 : failures + 1;
      wait = settings_.poll_interval + ActivationBackOff(settings_, failures);
      const std::string reason =
          outcome.kind == Kind::kFinished ? StatusText(status) : outcome.error;
      logger::Warnf("worker '%s': the job stream failed: %s; opening it again in %d ms",
                    settings_.name, reason, wait.count());
    }
    std::unique_lock lock(mu_);
    if (stream_cv_.wait_for(lock, wait, [this] { return closing_; })) return;
  }
}

bool GatewayJobWorker::awaitStreamRoom() {
  std::unique_lock lock(mu_);
  stream_cv_.wait(
      lock, [this] { return closing_ || remaining_ + streamed_ < settings_.max_jobs_active; });
  return !closing_;
}

void GatewayJobWorker::enqueueStreamed(gateway_protocol::ActivatedJob& job) {
  metrics::JobsStreamed(1);
  std::lock_guard lock(mu_);
  ++streamed_;
  // As for polled jobs: one that arrives while closing comes back after its
  // job timeout.
  if (closing_) return;
  queued_.push_back({ToJob(std::move(job)), true});
  wakeHandlerFor(1);
}

void GatewayJobWorker::handle() {
  std::unique_lock lock(mu_);
  while (true) {
    handler_cv_.wait(lock, [this] { return closing_ || !queued_.empty(); });
    // Jobs still queued when the worker closes are dropped.
    if (closing_) return;
    Queued queued = takeQueued();
    lock.unlock();
    run(queued);
    lock.lock();
  }
}

void GatewayJobWorker::handleInFibers() {
  fiber::Loop loop;
  std::unique_lock lock(mu_);
  loop_ = &loop;
  while (true) {
    // Jobs still queued when the worker closes are dropped; those in hand finish.
    while (!closing_ && !queued_.empty() && in_hand_ < settings_.concurrency) {
      loop.Spawn([this, queued = takeQueued()] { run(queued); });
    }
    if (closing_ && in_hand_ == 0) break;
    lock.unlock();
    // Runs the jobs that can go on, or sleeps until a reply, an end, new jobs or
    // the close.
    loop.Turn();
    lock.lock();
  }
  loop_ = nullptr;
}

GatewayJobWorker::Queued GatewayJobWorker::takeQueued() {
  Queued queued = std::move(queued_.front());
  queued_.pop_front();
  ++in_hand_;
  metrics::JobsQueued(queued_.size());
  metrics::JobsInHand(in_hand_);
  return queued;
}

void GatewayJobWorker::run(const Queued& queued) {
  const Job& job = queued.job;
  try {
    handler_(*client_, job);
  } catch (const std::exception& e) {
    // A throwing handler must not take the worker's thread (and the process) down.
    PrintLine(strfmt::Format("job handler failed on job %d: %s", job.Key, e.what()));
  } catch (...) {
    PrintLine(strfmt::Format("job handler failed on job %d", job.Key));
  }
  std::lock_guard lock(mu_);
  --in_hand_;
  metrics::JobsInHand(in_hand_);
  if (settings_.stream_enabled) stream_cv_.notify_one();  // room for one more pushed job
  if (queued.streamed) {
    --streamed_;
    return;
  }
  --remaining_;
  // The poller asks for more once few enough jobs remain; until then it has
  // nothing to do with a finished job. The job that makes the activation due
  // also fixes its size: the jobs finishing after it, before the poller thread
  // runs, are left for the activation after.
  if (remaining_ <= threshold_ && !poller_due_) {
    poller_due_ = true;
    due_remaining_ = remaining_;
    poller_cv_.notify_one();
  }
}

}  // namespace fennick::zeebe
