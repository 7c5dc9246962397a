// An activated job of the workflow engine and the commands a handler may send for it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::zeebe {

struct Job {
  std::int64_t Key = 0;
  std::string Type;
  std::int64_t ProcessInstanceKey = 0;
  std::string BpmnProcessId;
  std::int32_t ProcessDefinitionVersion = 0;
  std::int64_t ProcessDefinitionKey = 0;
  std::string ElementId;
  std::int64_t ElementInstanceKey = 0;
  std::string CustomHeaders;  // JSON text
  std::string Worker;
  std::int32_t Retries = 0;
  std::int64_t Deadline = 0;  // milliseconds since the epoch
  std::string Variables;      // JSON text
  std::string TenantId;
  // When this worker received the job, in milliseconds since the epoch (0: not
  // known). With `Deadline` it tells how long the engine gave the job.
  std::int64_t ReceivedAt = 0;
};

// The job client a worker hands to its handler, through which it may fail jobs.
class JobClient {
 public:
  virtual ~JobClient() = default;
  // Sends one FailJob command; the engine hands the job out again no sooner than
  // `retry_back_off` from now. The command gives up by `end` (the job's
  // deadline: past it the job is the engine's again). Returns the gateway's
  // error text on failure.
  virtual errors::Status SendFailJob(std::int64_t job_key, std::int32_t retries,
                                     const std::string& error_message,
                                     std::chrono::milliseconds retry_back_off,
                                     std::chrono::system_clock::time_point end) = 0;
};

// The longest error message a fail-job command carries, in bytes.
inline constexpr std::size_t kMaxErrorMessageBytes = 8 * 1024;

// Fails `job` with retries - 1 (32-bit arithmetic) and `format` formatted with
// `args` (always formatted, so "%%" reaches the engine as "%"; a literal format is
// checked when compiling, as strfmt::Format's is). The message is sent as
// utf8::Sanitize makes it: malformed bytes replaced by U+FFFD, cut to
// kMaxErrorMessageBytes. The command gives up at the job's deadline, if it has
// one. On failure the error reads "fail job <key>: <gateway error>".
template <typename... A>
errors::Status FailJob(JobClient& client, const Job& job, strfmt::FormatString<A...> format,
                       const A&... args);
// The same, asking the engine to hold the job back for `retry_back_off` before
// it may be activated again.
template <typename... A>
errors::Status FailJobAfter(JobClient& client, const Job& job,
                            std::chrono::milliseconds retry_back_off,
                            strfmt::FormatString<A...> format, const A&... args);

}  // namespace fennick::zeebe

#include "service/init/zeebe/job_inl.h"
