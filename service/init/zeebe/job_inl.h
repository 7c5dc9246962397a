#pragma once

#include "service/init/zeebe/job.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/strfmt/strfmt.h"
#include "service/util/utf8/utf8.h"

namespace fennick::zeebe {

template <typename... A>
errors::Status FailJob(JobClient& client, const Job& job, strfmt::FormatString<A...> format,
                       const A&... args) {
  return FailJobAfter(client, job, std::chrono::milliseconds(0), format, args...);
}

template <typename... A>
errors::Status FailJobAfter(JobClient& client, const Job& job,
                            std::chrono::milliseconds retry_back_off,
                            strfmt::FormatString<A...> format, const A&... args) {
  // Unsigned arithmetic gives the 32-bit wrap-around without undefined behaviour.
  const auto retries = static_cast<std::int32_t>(static_cast<std::uint32_t>(job.Retries) - 1u);
  // The gateway refuses a message that is not UTF-8 or larger than its receive
  // limit; either would leave the job activated without its failure recorded.
  const std::string message =
      utf8::Sanitize(strfmt::Format(format, args...), kMaxErrorMessageBytes);
  auto end = std::chrono::system_clock::time_point::max();
  if (job.Deadline > 0) {
    end = std::chrono::system_clock::time_point(std::chrono::milliseconds(job.Deadline));
  }
  auto sent = client.SendFailJob(job.Key, retries, message, retry_back_off, end);
  if (!sent) {
    return errors::Fail(errors::Errorf("fail job %d: %s", job.Key, sent.error().Message()));
  }
  return errors::Ok();
}

}  // namespace fennick::zeebe
