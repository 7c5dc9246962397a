// The head of an HTTP/1.1 request, field for field as the platform has always
// received it: request line, Host, User-Agent, Accept, the caller's lines in
// their order, then Content-Length and Content-Type for a request with a body.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/http/url.h"

namespace fennick::http {

// Caller lines are complete header lines: "Name: value" is sent as it is,
// "Name;" sends the field with an empty value, and "Name:" with nothing after
// the colon sends nothing but keeps the field of that name the writer would add
// (Host, User-Agent, Accept, Content-Length, Content-Type) out of the request.
// A caller line naming one of those replaces the writer's own; a caller Host
// takes the Host field's place. `user_agent` empty: no User-Agent of the
// writer's own. `body_size` < 0: the request has no body.
struct RequestHead {
  std::string_view method;
  const Target* target = nullptr;
  const std::vector<std::string>* lines = nullptr;  // may be null
  std::string_view user_agent;
  long long body_size = -1;
};

// Writes the head into *out, replacing its text but keeping its capacity.
void WriteRequestHead(const RequestHead& head, std::string* out);

}  // namespace fennick::http
