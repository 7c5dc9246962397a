/*
 * Turns an absolute http or https URL into the pieces a request needs, and percent-encodes text
 * for use in URLs. Parsing works on views into the caller's string, copying into the result only
 * what is kept, and stops at the first rule broken. It peels from the outside in: scheme,
 * fragment, authority, then host and port, and last the path, whose dot segments are resolved
 * apart from the query.
 */
#include "service/util/http/url.h"

#include "service/util/strfmt/errorf.h"
#include "service/util/text/text.h"

namespace fennick::http {
namespace {

// RFC 3986's removal of dot segments, for a path that begins with "/".
std::string RemoveDotSegments(std::string_view path) {
  // A name such as "/.x" also passes this test, but the loop then copies it unchanged.
  if (path.find("/.") == std::string_view::npos) return std::string(path);
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // The slash after the dots stays as the start of the next segment, while the last segment in
      // the output is dropped. "/a/b/../c" gives "/a/c"; with nothing left to drop, the path stays
      // at the root.
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else {
      // The search starts past the leading slash, so each piece is a slash and its segment; empty
      // segments, as in "//", are kept.
      const auto next = path.find('/', 1);
      out.append(path.substr(0, next));
      path = next == std::string_view::npos ? std::string_view() : path.substr(next);
    }
  }
  return out.empty() ? "/" : out;
}

}  // namespace

errors::Result<Target> ParseUrl(std::string_view url) {
  Target target;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) {
    return errors::Fail(errors::Errorf("URL %q has no scheme", url));
  }
  target.scheme = text::ToLower(url.substr(0, scheme_end));
  if (target.scheme != "http" && target.scheme != "https") {
    return errors::Fail(errors::Errorf("URL scheme %q is not supported", target.scheme));
  }
  const int default_port = target.scheme == "https" ? 443 : 80;
  std::string_view rest = url.substr(scheme_end + 3);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const auto authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_query =
      authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return errors::Fail(errors::New("URL user info is not supported"));
  }
  std::string_view host = authority;
  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return errors::Fail(errors::New("malformed URL host"));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return errors::Fail(errors::New("malformed URL host"));
      port_text = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  if (host.empty()) return errors::Fail(errors::Errorf("URL %q has no host", url));
  target.host = std::string(host);
  target.port = default_port;
  if (!port_text.empty()) {
    int port = 0;
    for (char c : port_text) {
      // Checking the value before the next digit is added keeps it at or below 655359, so a long
      // run of digits cannot overflow the int.
      if (c < '0' || c > '9' || port > 65535) {
        return errors::Fail(errors::Errorf("URL port %q is not a number", port_text));
      }
      port = port * 10 + (c - '0');
    }
    if (port <= 0 || port > 65535) {
      return errors::Fail(errors::Errorf("URL port %q is out of range", port_text));
    }
    target.port = port;
  }
  // The brackets were stripped from the host above and go back here: "[::1]:8080" gives host "::1"
  // and authority "[::1]:8080".
  const bool literal6 = target.host.find(':') != std::string::npos;
  target.authority = literal6 ? "[" + target.host + "]" : target.host;
  if (target.port != default_port) target.authority += ":" + std::to_string(target.port);

  // Splitting here leaves dots in the query alone: "/a/../b?p=/../c" becomes "/b?p=/../c".
  const auto query = path_query.find('?');
  const std::string_view path = path_query.substr(0, query);
  target.path = RemoveDotSegments(path.empty() ? std::string_view("/") : path);
  if (query != std::string_view::npos) target.path.append(path_query.substr(query));
  return target;
}

void AppendPercentEncoded(std::string& out, std::string_view text, std::string_view also_kept,
                          bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that a byte from 0x80 up gives a table index of 0 to 15: 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' ||
        also_kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

std::string PercentEncode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPercentEncoded(out, text);
  return out;
}

}  // namespace fennick::http
