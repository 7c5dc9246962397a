#include "service/api/url.h"

#include "service/util/http/url.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::api {
namespace {

// Kept as they are in a path besides the unreserved bytes: the sub-delimiters
// and the characters a path segment may hold.
constexpr std::string_view kPathKept = "$&+,:;=@";
constexpr std::string_view kPathKeptWithSlash = "$&+,:;=@/";

std::string escape(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  http::AppendPercentEncoded(out, text, keep_slash ? kPathKeptWithSlash : kPathKept);
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path) { return escape(path, true); }

std::string EscapePathSegment(std::string_view value) { return escape(value, false); }

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    http::AppendPercentEncoded(out, name, {}, /*space_as_plus=*/true);
    out.push_back('=');
    http::AppendPercentEncoded(out, value, {}, /*space_as_plus=*/true);
  }
  return out;
}

std::string UrlText(const Url& url) {
  std::string path = url.raw_path.empty() ? EscapePath(url.path) : url.raw_path;
  std::string out = url.scheme;
  out += "://";
  out += url.host;
  if (!path.starts_with('/')) out.push_back('/');
  out += path;
  if (!url.raw_query.empty()) {
    out.push_back('?');
    out += url.raw_query;
  }
  return out;
}

errors::Result<PathText> FormPath(std::string_view path_template,
                                  std::initializer_list<std::string_view> args) {
  PathText path;
  const auto* arg = args.begin();
  std::size_t start = 0;
  while (true) {
    std::size_t mark = path_template.find("%s", start);
    std::string_view literal = path_template.substr(start, mark - start);
    path.plain += literal;
    path.raw += EscapePath(literal);
    if (mark == std::string_view::npos) break;
    if (arg == args.end()) {
      return errors::Fail(errors::Errorf("路径参数不足: %s", path_template));
    }
    if (*arg == "." || *arg == "..") {
      return errors::Fail(errors::Errorf("非法的路径参数: %q", *arg));
    }
    path.plain += *arg;
    path.raw += EscapePathSegment(*arg);
    ++arg;
    start = mark + 2;
  }
  if (arg != args.end()) {
    return errors::Fail(errors::Errorf("路径参数过多: %s", path_template));
  }
  return path;
}

}  // namespace fennick::api
