// The parts of an http or https URL an exchange needs.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/errors.h"

namespace fennick::http {

struct Target {
  std::string scheme;     // "http" or "https"
  std::string host;       // without the brackets of an IPv6 literal
  int port = 0;           // the scheme's default when the URL names none
  std::string authority;  // the Host field: host, and ":port" unless the default
  std::string path;       // path and query as sent: "/" at least, dot segments removed
};

// Splits `url` ("scheme://host[:port][/path][?query][#fragment]"). The fragment
// is dropped and "." and ".." path segments are resolved, as browsers and
// common clients do. Fails for other schemes, user info, or a bad port.
errors::Result<Target> ParseUrl(std::string_view url);

// The one percent-encoder: appends `text` to `out` with ASCII letters, digits,
// "-._~" and the bytes of `also_kept` as they are, a space as "+" when
// `space_as_plus`, and every other byte as "%" and two upper-case hex digits.
void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view also_kept = {},
                          bool space_as_plus = false);

// Percent-encodes every byte but ASCII letters, digits and "-._~" (for
// application/x-www-form-urlencoded values).
std::string PercentEncode(std::string_view text);

}  // namespace fennick::http
