// The Client over a gRPC channel: the two gateway calls with the credentials'
// metadata and their one repeat after UNAUTHENTICATED, job workers opened on
// it, and Close, which cancels every call in flight and refuses later ones.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "gateway.grpc.pb.h"
#include "service/init/zeebe/client.h"
#include "service/init/zeebe/oauth.h"
#include "service/init/zeebe/worker_settings.h"

namespace fennick::zeebe {

// How long a fail-job command may take. A gateway that stalls would otherwise
// hold the handler thread that sent it, and with it the shutdown that waits for
// that handler.
inline constexpr std::chrono::seconds kFailJobDeadline{10};

// Lets one party cancel the call that another thread has in flight. A call
// registers its context before starting; once cancelled, registration fails
// and the registered context is cancelled at once.
class CallCanceller {
 public:
  // False when already cancelled: the call must not be started.
  bool Register(grpc::ClientContext* context);
  void Unregister(grpc::ClientContext* context);
  // Cancels every registered call and every later registration.
  void CancelAll();
  bool cancelled() const;

 private:
  mutable std::mutex mu_;
  bool cancelled_ = false;
  std::set<grpc::ClientContext*> contexts_;
};

// How one activation ended, for the worker to report.
struct ActivationOutcome {
  enum class Kind {
    kFinished,      // the stream ended; `status` tells how
    kOpenFailed,    // the call could not be started (closed client, no token)
    kReopenFailed,  // the repeat after a refreshed token could not be started
  };
  Kind kind = Kind::kFinished;
  grpc::Status status;
  std::string error;  // the text to report for kOpenFailed and kReopenFailed
};

class GatewayClient final : public Client, public std::enable_shared_from_this<GatewayClient> {
 public:
  // `credentials` may be null: calls then carry no authorization metadata.
  // Job workers are opened with `worker_settings`. Job streams go over
  // `stream_channel` when given, else over `channel`.
  GatewayClient(std::shared_ptr<grpc::Channel> channel,
                std::shared_ptr<CallCredentials> credentials,
                JobWorkerSettings worker_settings = JobWorkerSettings(),
                std::shared_ptr<grpc::Channel> stream_channel = nullptr);

  // Each attempt ends after kFailJobDeadline at the latest, and by `end`.
  errors::Status SendFailJob(std::int64_t job_key, std::int32_t retries,
                             const std::string& error_message,
                             std::chrono::milliseconds retry_back_off,
                             std::chrono::system_clock::time_point end) override;
  std::unique_ptr<JobWorker> OpenJobWorker(std::string job_type, JobHandler handler) override;
  std::unique_ptr<JobWorker> OpenFiberJobWorker(std::string job_type, JobHandler handler) override;
  // Cancels the calls in flight and releases the channel; a second Close fails.
  errors::Status Close() override;

  // One ActivateJobs call with `deadline`, handing every stream message to
  // `on_response` in the order received. `canceller` lets the worker cancel it.
  ActivationOutcome ActivateJobs(
      const gateway_protocol::ActivateJobsRequest& request, std::chrono::milliseconds deadline,
      CallCanceller& canceller,
      const std::function<void(gateway_protocol::ActivateJobsResponse&)>& on_response);

  // One StreamActivatedJobs call, ended by the gateway, by `canceller`, or by
  // its deadline `lifetime` after it opened (zero: none). Before reading each
  // job it calls `await_room`, which returns once the worker can take one more
  // (false: stop reading, the call is cancelled); while it waits nothing is
  // read, so gRPC's flow control holds the gateway back instead of a queue
  // here growing. Every job read goes to `on_job` in the order pushed.
  ActivationOutcome StreamActivatedJobs(
      const gateway_protocol::StreamActivatedJobsRequest& request,
      std::chrono::milliseconds lifetime, CallCanceller& canceller,
      const std::function<bool()>& await_room,
      const std::function<void(gateway_protocol::ActivatedJob&)>& on_job);

 private:
  using Stub = gateway_protocol::Gateway::Stub;
  // The stub while the client is open, else null; `stream`: the job stream's.
  std::shared_ptr<Stub> stub(bool stream = false) const;
  // The authorization metadata value for the next call (empty without
  // credentials), or the error of a token that cannot be had.
  errors::Result<std::string> authorization();
  // Makes `call` with a context that carries `authorization` and ends after
  // `deadline` (zero: no deadline), registered with the client's calls in
  // flight and with `canceller` while it runs.
  grpc::Status registeredCall(std::chrono::milliseconds deadline, const std::string& authorization,
                              CallCanceller& canceller,
                              const std::function<grpc::Status(grpc::ClientContext&)>& call);
  // Runs `attempt(stub, authorization)` once, and once more with a fresh token
  // when the gateway refused the first one's; the outcome of the last attempt.
  ActivationOutcome withOneRepeat(
      bool stream, CallCanceller& canceller,
      const std::function<grpc::Status(Stub&, const std::string&)>& attempt);
  // True when the call refused with `status` is worth one repeat.
  bool shouldRepeat(const grpc::Status& status, const std::string& used);

  const std::shared_ptr<CallCredentials> credentials_;
  const JobWorkerSettings worker_settings_;
  mutable std::mutex mu_;
  std::shared_ptr<grpc::Channel> channel_;
  std::shared_ptr<Stub> stub_;
  std::shared_ptr<Stub> stream_stub_;
  // Calls in flight, cancelled by Close.
  CallCanceller in_flight_;
};

// The error of every call made after Close.
grpc::Status ClosedStatus();

}  // namespace fennick::zeebe
