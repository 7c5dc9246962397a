// URL text of the platform API: path percent-encoding, path segments taken from
// call arguments, and form-encoded raw queries.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "service/api/client.h"
#include "service/errors/errors.h"

namespace fennick::api {

// Percent-encodes a plain path. Letters, digits, "-", "_", ".", "~" and
// "$&+,/:;=@" stay; every other byte becomes "%" and two upper-case hex digits.
std::string EscapePath(std::string_view path);

// Encodes `value` as exactly one path segment: as EscapePath, but "/" becomes %2F.
std::string EscapePathSegment(std::string_view value);

// Form-encodes parameters, sorted by name, "name=value" joined by "&". Letters,
// digits, "-", "_", ".", "~" stay, a space becomes "+", every other byte "%XX".
std::string EncodeQuery(const std::map<std::string, std::string>& params);

// scheme "://" host, "/" unless the path begins with one, the encoded path (or
// raw_path as given), then "?" and the raw query when it is not empty.
std::string UrlText(const Url& url);

// A path made from a template whose "%s" are replaced, in order, by `args`: the
// plain text and the encoded form where each argument is one segment. An argument
// that is "." or ".." is refused, because it would climb out of its segment; a
// template with a different number of "%s" than args is refused too.
struct PathText {
  std::string plain;
  std::string raw;
};
errors::Result<PathText> FormPath(std::string_view path_template,
                                  std::initializer_list<std::string_view> args);

}  // namespace fennick::api
