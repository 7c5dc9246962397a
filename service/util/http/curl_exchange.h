// The one place libcurl is set up: exchanges whose URL a proxy environment
// variable applies to go through it, so that those variables keep working.
#pragma once

#include <expected>

#include "service/util/http/client.h"

namespace fennick::http {

// A libcurl easy handle kept between exchanges (its connections stay open);
// null when libcurl cannot make one.
void* NewCurlHandle();
void FreeCurlHandle(void* handle);

// One exchange over `handle` with the limits of `options` and the request's end.
std::expected<Reply, Failure> CurlExchange(void* handle, const ClientOptions& options,
                                           const Request& request);

}  // namespace fennick::http
