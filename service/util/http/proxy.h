// Whether the proxy environment variables libcurl honours apply to a request.
#pragma once

#include <string>

namespace fennick::http {

// True when http_proxy (for http), https_proxy or HTTPS_PROXY (for https), or
// else all_proxy or ALL_PROXY is set and not empty, and no_proxy (or NO_PROXY)
// does not plainly exclude `host` ("*", the host itself, or a domain it is in).
// An entry that is not a plain name (an address range) does not count as
// excluding it, so such requests keep going through libcurl, which decides.
bool ProxyApplies(const std::string& scheme, const std::string& host);

}  // namespace fennick::http
