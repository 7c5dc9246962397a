// Lines that the workflow-engine client writes itself, outside the service
// logger: activation failures and the credentials warning go to standard error
// with the local date and time in front ("YYYY/MM/DD hh:mm:ss message").
#pragma once

#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace fennick::zeebe {

// Writes `message` with the time prefix and a line end (unless it has one) to
// standard error in one write, so lines of several threads do not interleave.
void PrintLine(std::string_view message);

// A gRPC status as an error text: "rpc error: code = Unavailable desc = ...".
std::string StatusText(const grpc::Status& status);

}  // namespace fennick::zeebe
