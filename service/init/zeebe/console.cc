/*
 * Produces the text that the Zeebe client reports by itself. One function puts the host's local
 * time before a message and writes it to standard error, and the other turns a gRPC status into an
 * error text that callers can print or wrap. They share no state and need no order of calls.
 */
#include "service/init/zeebe/console.h"

#include <unistd.h>

#include <chrono>

#include "service/logger/logger.h"
#include "service/util/strfmt/strfmt.h"
#include "service/util/timex/timex.h"

namespace fennick::zeebe {
namespace {

// Returns null for a code outside the list, which StatusText then prints as a number. The spelling
// can differ from the enumerator: CANCELLED gives "Canceled".
const char* codeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return nullptr;
  }
}

}  // namespace

void PrintLine(std::string_view message) {
  std::string line = timex::FormatHostLocal(std::chrono::system_clock::now(), "%Y/%m/%d %H:%M:%S ");
  line.append(message);
  // A message that brings its own line end gets no second one, and an empty message still prints
  // the time.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // A line that cannot be written has nowhere else to go: it is dropped.
  logger::WriteAll(STDERR_FILENO, line, "/dev/stderr");
}

std::string StatusText(const grpc::Status& status) {
  const char* name = codeName(status.error_code());
  // A code without a name, say 42, reads "Code(42)".
  std::string code =
      name ? name : strfmt::Format("Code(%d)", static_cast<int>(status.error_code()));
  return strfmt::Format("rpc error: code = %s desc = %s", code, status.error_message());
}

}  // namespace fennick::zeebe
