// The simulator's gateway: ActivateJobs with long polling over the job store,
// StreamActivatedJobs pushing jobs as they become ready, FailJob, an optional
// token check and injected failures.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <grpcpp/grpcpp.h>

#include "gateway.grpc.pb.h"
#include "tools/gateway-sim/job_store.h"
#include "tools/gateway-sim/recorder.h"

namespace fennick::gateway_sim {

// A failure answered instead of the real one, `remaining` times (-1: always).
struct Fault {
  grpc::StatusCode code = grpc::StatusCode::OK;  // OK: no fault
  std::atomic<int> remaining{-1};
};

struct ServiceOptions {
  // When set, calls must carry "authorization: Bearer <token>"; others get
  // UNAUTHENTICATED.
  std::string accept_token;
  // Upper bound of the long-poll hold, whatever the request asks for.
  std::optional<std::chrono::milliseconds> max_long_poll;
  // Jobs per stream message; 0 puts all activated jobs in one message.
  int batch_size = 0;
  // Upper bound of the job timeout, whatever the request asks for, so tests see
  // jobs handed out again within seconds.
  std::optional<std::chrono::milliseconds> max_job_timeout;
  // How long FailJob holds a call before answering it, as a stalled gateway
  // would; a call the client gives up on in the meantime is answered CANCELLED.
  std::chrono::milliseconds fail_job_delay{0};
};

// Parses a status code given by name ("RESOURCE_EXHAUSTED") or number ("8").
std::optional<grpc::StatusCode> ParseStatusCode(const std::string& text);
std::string StatusCodeName(grpc::StatusCode code);

class GatewayService final : public gateway_protocol::Gateway::Service {
 public:
  GatewayService(JobStore& store, Recorder& recorder, const ServiceOptions& options,
                 Fault& activate_fault, Fault& fail_fault, Fault& stream_fault)
      : store_(store),
        recorder_(recorder),
        options_(options),
        activate_fault_(activate_fault),
        fail_fault_(fail_fault),
        stream_fault_(stream_fault) {}

  grpc::Status ActivateJobs(
      grpc::ServerContext* context, const gateway_protocol::ActivateJobsRequest* request,
      grpc::ServerWriter<gateway_protocol::ActivateJobsResponse>* writer) override;
  grpc::Status StreamActivatedJobs(
      grpc::ServerContext* context, const gateway_protocol::StreamActivatedJobsRequest* request,
      grpc::ServerWriter<gateway_protocol::ActivatedJob>* writer) override;
  grpc::Status FailJob(grpc::ServerContext* context,
                       const gateway_protocol::FailJobRequest* request,
                       gateway_protocol::FailJobResponse* response) override;

  // Ends every stream open now with `code` (OK: a normal end), as a gateway
  // that restarts or moves its streams would; streams opened later stay open.
  void EndStreams(grpc::StatusCode code);

  long long activate_requests() const { return activate_requests_.load(); }
  long long stream_requests() const { return stream_requests_.load(); }
  long long fail_commands() const { return fail_commands_.load(); }

 private:
  // "none", "accepted" or "rejected".
  std::string checkAuthorization(const grpc::ServerContext& context) const;

  JobStore& store_;
  Recorder& recorder_;
  const ServiceOptions& options_;
  Fault& activate_fault_;
  Fault& fail_fault_;
  Fault& stream_fault_;
  // Raised by EndStreams; a stream ends when it differs from the value at its
  // opening, with the status code stored before the raise.
  std::atomic<long long> stream_generation_{0};
  std::atomic<int> stream_end_code_{0};
  std::atomic<long long> activate_requests_{0};
  std::atomic<long long> stream_requests_{0};
  std::atomic<long long> fail_commands_{0};
};

}  // namespace fennick::gateway_sim
