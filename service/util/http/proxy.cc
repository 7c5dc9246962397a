/*
 * Decides from the environment whether a URL's scheme and host go through a proxy: the scheme's
 * own variable comes first, then the one for all schemes, and a match in the no_proxy list
 * overrides either.
 */
#include "service/util/http/proxy.h"

#include <cstdlib>
#include <string_view>

#include "service/util/text/text.h"

namespace fennick::http {
namespace {

std::string_view Variable(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one look the same to the callers, so both fall through to the
  // next name.
  return value == nullptr ? std::string_view() : std::string_view(value);
}

bool Excluded(std::string_view no_proxy, std::string_view host) {
  while (!no_proxy.empty()) {
    const auto comma = no_proxy.find(',');
    std::string_view entry = text::Trim(no_proxy.substr(0, comma), " \t");
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry == "*") return true;
    // Without its dot, ".example.com" also matches example.com itself.
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty() || entry.find('/') != std::string_view::npos) continue;
    if (text::EqualFold(entry, host)) return true;
    // A suffix counts only after a dot. For the entry example.com (11), api.example.com (15) has
    // one at index 3 and matches; myexample.com (13) has 'y' at index 1 and does not.
    if (host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
        text::EqualFold(host.substr(host.size() - entry.size()), entry)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool ProxyApplies(const std::string& scheme, const std::string& host) {
  std::string_view proxy;
  if (scheme == "https") {
    proxy = Variable("https_proxy");
    if (proxy.empty()) proxy = Variable("HTTPS_PROXY");
  } else {
    // libcurl reads only the lower-case form for http (the upper-case one may
    // be set by a CGI request's "Proxy:" header).
    proxy = Variable("http_proxy");
  }
  if (proxy.empty()) proxy = Variable("all_proxy");
  if (proxy.empty()) proxy = Variable("ALL_PROXY");
  if (proxy.empty()) return false;
  std::string_view no_proxy = Variable("no_proxy");
  if (no_proxy.empty()) no_proxy = Variable("NO_PROXY");
  return !Excluded(no_proxy, host);
}

}  // namespace fennick::http
