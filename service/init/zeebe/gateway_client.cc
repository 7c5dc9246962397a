/*
 * Runs the gateway calls and ties each to the client's lifetime. An attempt takes the stub under
 * the lock, asks the credentials for a token, registers its context and only then starts; an
 * UNAUTHENTICATED answer leads to a second attempt if the credentials can refresh. The activation
 * calls share this path through withOneRepeat and registeredCall, while the fail-job command has a
 * loop of its own. Close removes the stubs and then cancels the registered contexts, so a call is
 * refused before it starts or cancelled while it runs.
 */
#include "service/init/zeebe/gateway_client.h"

#include "service/init/zeebe/console.h"
#include "service/init/zeebe/job_worker.h"

namespace fennick::zeebe {
namespace {

// gRPC metadata keys are lower case on the wire; HTTP/2 has no other form of
// the "Authorization" header.
constexpr const char* kAuthorizationKey = "authorization";

// Registers a context with a canceller for the lifetime of one call.
class Registration {
 public:
  // Declare it after the context it registers: it is then destroyed first, and the canceller never
  // keeps a pointer to a dead context.
  Registration(CallCanceller& canceller, grpc::ClientContext* context)
      : canceller_(canceller), context_(context), ok_(canceller.Register(context)) {}
  ~Registration() {
    if (ok_) canceller_.Unregister(context_);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  bool ok() const { return ok_; }

 private:
  CallCanceller& canceller_;
  grpc::ClientContext* context_;
  bool ok_;
};

}  // namespace

grpc::Status ClosedStatus() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "grpc: the client connection is closing");
}

// The check and the insertion share one lock, so a context is either in the set when CancelAll
// walks it or refused here.
bool CallCanceller::Register(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  contexts_.insert(context);
  return true;
}

// Waits for a running CancelAll, so the caller cannot destroy the context while TryCancel is using
// it.
void CallCanceller::Unregister(grpc::ClientContext* context) {
  std::lock_guard lock(mu_);
  contexts_.erase(context);
}

// There is no way back: the flag stays set. TryCancel only requests the cancellation, so calls may
// still be returning after this ends.
void CallCanceller::CancelAll() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  for (grpc::ClientContext* context : contexts_) context->TryCancel();
}

bool CallCanceller::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// The initializers follow the order of the members: channel_ copies the pointer before stub_ moves
// it, and stream_stub_ can fall back on the finished stub_.
GatewayClient::GatewayClient(std::shared_ptr<grpc::Channel> channel,
                             std::shared_ptr<CallCredentials> credentials,
                             JobWorkerSettings worker_settings,
                             std::shared_ptr<grpc::Channel> stream_channel)
    : credentials_(std::move(credentials)),
      worker_settings_(std::move(worker_settings)),
      channel_(channel),
      stub_(std::make_shared<Stub>(std::move(channel))),
      stream_stub_(stream_channel ? std::make_shared<Stub>(std::move(stream_channel)) : stub_) {}

// The returned share keeps the stub, and through it the channel, alive for a call that outlasts
// Close.
std::shared_ptr<GatewayClient::Stub> GatewayClient::stub(bool stream) const {
  std::lock_guard lock(mu_);
  return stream ? stream_stub_ : stub_;
}

errors::Result<std::string> GatewayClient::authorization() {
  if (!credentials_) return std::string();
  return credentials_->Authorization();
}

// Refresh runs only for a refused token, and its result decides on the repeat; `used` tells it
// which token was refused.
bool GatewayClient::shouldRepeat(const grpc::Status& status, const std::string& used) {
  return credentials_ && status.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
         credentials_->Refresh(used);
}

errors::Status GatewayClient::SendFailJob(std::int64_t job_key, std::int32_t retries,
                                          const std::string& error_message,
                                          std::chrono::milliseconds retry_back_off,
                                          std::chrono::system_clock::time_point end) {
  gateway_protocol::FailJobRequest request;
  request.set_jobkey(job_key);
  request.set_retries(retries);
  request.set_errormessage(error_message);
  // A zero or negative back-off leaves the field unset.
  if (retry_back_off.count() > 0) request.set_retrybackoff(retry_back_off.count());

  grpc::Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto stub = this->stub();
    if (!stub) return errors::Fail(errors::New(StatusText(ClosedStatus())));
    auto used = authorization();
    if (!used) return errors::Fail(used.error());
    grpc::ClientContext context;
    // With `end` 3 s away the attempt gets 3 s; with no job deadline it gets 10 s. The second
    // attempt counts afresh, so both together may take about 20 s.
    context.set_deadline(std::min(std::chrono::system_clock::now() + kFailJobDeadline, end));
    if (!used->empty()) context.AddMetadata(kAuthorizationKey, *used);
    // Only the client's canceller is involved, so a closing job worker does not cancel its
    // handlers' fail commands.
    Registration registration(in_flight_, &context);
    if (!registration.ok()) return errors::Fail(errors::New(StatusText(ClosedStatus())));
    gateway_protocol::FailJobResponse response;
    status = stub->FailJob(&context, request, &response);
    if (status.ok()) return errors::Ok();
    // The second attempt stops here without refreshing a token that no call would use.
    if (attempt > 0 || !shouldRepeat(status, *used)) break;
  }
  return errors::Fail(errors::New(StatusText(status)));
}

grpc::Status GatewayClient::registeredCall(
    std::chrono::milliseconds deadline, const std::string& authorization, CallCanceller& canceller,
    const std::function<grpc::Status(grpc::ClientContext&)>& call) {
  // A gRPC client context serves one call only, so each attempt builds its own.
  grpc::ClientContext context;
  if (deadline.count() > 0) context.set_deadline(std::chrono::system_clock::now() + deadline);
  if (!authorization.empty()) context.AddMetadata(kAuthorizationKey, authorization);
  Registration client_registration(in_flight_, &context);
  if (!client_registration.ok()) return ClosedStatus();
  Registration worker_registration(canceller, &context);
  if (!worker_registration.ok()) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "job worker closed");
  }
  // `call` must finish its stream before returning, because the context dies with this function.
  return call(context);
}

ActivationOutcome GatewayClient::withOneRepeat(
    bool stream, CallCanceller& canceller,
    const std::function<grpc::Status(Stub&, const std::string&)>& attempt) {
  using Kind = ActivationOutcome::Kind;
  // The stub and the token for one attempt, or the reason it cannot start.
  auto prepare = [this, stream](std::string& used) -> errors::Result<std::shared_ptr<Stub>> {
    auto stub = this->stub(stream);
    if (!stub) return errors::Fail(errors::New(StatusText(ClosedStatus())));
    auto authorization = this->authorization();
    if (!authorization) return errors::Fail(authorization.error());
    used = std::move(*authorization);
    return stub;
  };

  std::string used;
  auto stub = prepare(used);
  // The status here is a default one, which reads as OK; look at the kind first.
  if (!stub) return {Kind::kOpenFailed, grpc::Status(), stub.error().Message()};
  grpc::Status status = attempt(**stub, used);
  // A closing worker does not spend time on a token refresh.
  if (!status.ok() && !canceller.cancelled() && shouldRepeat(status, used)) {
    // Stub and token are fetched again, so a Close between the attempts ends as kReopenFailed.
    auto again = prepare(used);
    if (!again) return {Kind::kReopenFailed, grpc::Status(), again.error().Message()};
    status = attempt(**again, used);
  }
  return {Kind::kFinished, status, ""};
}

ActivationOutcome GatewayClient::ActivateJobs(
    const gateway_protocol::ActivateJobsRequest& request, std::chrono::milliseconds deadline,
    CallCanceller& canceller,
    const std::function<void(gateway_protocol::ActivateJobsResponse&)>& on_response) {
  return withOneRepeat(false, canceller, [&](Stub& stub, const std::string& authorization) {
    return registeredCall(deadline, authorization, canceller, [&](grpc::ClientContext& context) {
      auto reader = stub.ActivateJobs(&context, request);
      gateway_protocol::ActivateJobsResponse response;
      while (reader->Read(&response)) {
        on_response(response);
        response.Clear();
      }
      // Read returns false for a normal end and for a failure alike; Finish tells which.
      return reader->Finish();
    });
  });
}

ActivationOutcome GatewayClient::StreamActivatedJobs(
    const gateway_protocol::StreamActivatedJobsRequest& request, std::chrono::milliseconds lifetime,
    CallCanceller& canceller, const std::function<bool()>& await_room,
    const std::function<void(gateway_protocol::ActivatedJob&)>& on_job) {
  return withOneRepeat(true, canceller, [&](Stub& stub, const std::string& authorization) {
    return registeredCall(lifetime, authorization, canceller, [&](grpc::ClientContext& context) {
      auto reader = stub.StreamActivatedJobs(&context, request);
      gateway_protocol::ActivatedJob job;
      while (true) {
        if (!await_room()) {
          // Jobs the gateway has pushed and this worker has not read stay
          // activated until their job timeout, as after any cancelled call.
          context.TryCancel();
          break;
        }
        // Blocks until a job arrives or the stream ends, be it by the gateway, the lifetime or a
        // cancellation.
        if (!reader->Read(&job)) break;
        on_job(job);
        job.Clear();
      }
      return reader->Finish();
    });
  });
}

std::unique_ptr<JobWorker> GatewayClient::OpenJobWorker(std::string job_type, JobHandler handler) {
  // The worker shares ownership of the client, which must therefore already be held by a
  // shared_ptr.
  return std::make_unique<GatewayJobWorker>(shared_from_this(), std::move(job_type),
                                            std::move(handler), worker_settings_);
}

std::unique_ptr<JobWorker> GatewayClient::OpenFiberJobWorker(std::string job_type,
                                                             JobHandler handler) {
  // The copy keeps the fiber switch out of workers opened later.
  JobWorkerSettings settings = worker_settings_;
  settings.fibers = true;
  return std::make_unique<GatewayJobWorker>(shared_from_this(), std::move(job_type),
                                            std::move(handler), std::move(settings));
}

errors::Status GatewayClient::Close() {
  // These outlive the locked block, so the references moved into them are dropped after mu_ is
  // released.
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<Stub> stub;
  {
    std::lock_guard lock(mu_);
    // A null stub_ marks the client as closed, so of two concurrent calls just one succeeds.
    if (!stub_) return errors::Fail(errors::New(StatusText(ClosedStatus())));
    channel = std::move(channel_);
    stub = std::move(stub_);
    stream_stub_.reset();
  }
  // Catches a call that took its stub before the block above: its context is cancelled, or its
  // registration fails.
  in_flight_.CancelAll();
  // The channel goes away when the last call holding its stub has returned.
  return errors::Ok();
}

}  // namespace fennick::zeebe
