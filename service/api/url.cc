#include "service/api/url.h"

#include <array>

#include "service/util/strfmt/errorf.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::api {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

bool isPathSubDelimiter(unsigned char c) {
  switch (c) {
    case '$':
    case '&':
    case '+':
    case ',':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

void appendEscaped(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

std::string escape(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) || isPathSubDelimiter(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      appendEscaped(out, c);
    }
  }
  return out;
}

void appendFormEncoded(std::string& out, std::string_view text) {
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      appendEscaped(out, c);
    }
  }
}

}  // namespace

std::string EscapePath(std::string_view path) { return escape(path, true); }

std::string EscapePathSegment(std::string_view value) { return escape(value, false); }

std::string EncodeQuery(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    appendFormEncoded(out, name);
    out.push_back('=');
    appendFormEncoded(out, value);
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
