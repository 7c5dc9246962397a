/*
 * Records what code under test asks of the workflow engine, in call order, so that a test can
 * compare plain vectors afterwards; opening a worker also keeps its handler for the test to call.
 */
#include "tests/support/zeebe/fake_client.h"

#include <utility>

namespace fennick::testsupport {

errors::Status FakeJobClient::SendFailJob(std::int64_t job_key, std::int32_t retries,
                                          const std::string& error_message,
                                          std::chrono::milliseconds retry_back_off,
                                          std::chrono::system_clock::time_point) {
  commands.push_back({job_key, retries, error_message, retry_back_off});
  // The command is already recorded here, so a refused one still shows in the list.
  if (refuse) return errors::Fail(errors::New(*refuse));
  return errors::Ok();
}

std::vector<std::string> FakeJobClient::messages() const {
  std::vector<std::string> out;
  for (const FailCommand& command : commands) out.push_back(command.message);
  return out;
}

std::vector<std::chrono::milliseconds> FakeJobClient::back_offs() const {
  std::vector<std::chrono::milliseconds> out;
  for (const FailCommand& command : commands) out.push_back(command.back_off);
  return out;
}

std::unique_ptr<zeebe::JobWorker> FakeClient::OpenJobWorker(std::string job_type,
                                                            zeebe::JobHandler handler) {
  calls.push_back("Open " + job_type);
  // The parameter hides the member, hence this->; opening a second worker replaces the first one's
  // handler.
  this->handler = std::move(handler);
  return std::make_unique<FakeJobWorker>(calls);
}

}  // namespace fennick::testsupport
