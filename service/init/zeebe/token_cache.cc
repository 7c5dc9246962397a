/*
 * Keeps OAuth tokens in a JSON file between runs. Both entry points load the whole file into an
 * object through readCache; ReadCachedToken picks out one audience's entry and validates it, while
 * WriteCachedToken replaces that entry and hands the complete text to writePrivateFile. An empty
 * path turns caching off: reads find nothing and writes succeed without touching the disk.
 * Problems while reading count as a cache miss, whereas problems while writing are returned as
 * errors.
 */
#include "service/init/zeebe/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/util/json/json.h"
#include "service/util/strfmt/errorf.h"

namespace fennick::zeebe {
namespace {

using Clock = std::chrono::system_clock;

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// A missing, unreadable or unparsable file gives an empty object. A later write therefore starts
// afresh, and nothing from a malformed file is carried over.
json::Object readCache(const std::string& path) {
  auto text = readFile(path);
  if (!text) return {};
  auto cache = json::UnmarshalObject(*text);
  if (!cache) return {};
  return std::move(*cache);
}

// Reads errno at the time of the call, so callers build the error before close or unlink can
// change it.
errors::Error systemError(const std::string& what, const std::string& path) {
  return errors::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// Writes `text` to `path` through a temporary file in the same directory that
// is created with mode 0600 and renamed over the target.
errors::Status writePrivateFile(const std::string& path, const std::string& text) {
  const std::filesystem::path target(path);
  if (target.has_parent_path()) {
    const auto dir = target.parent_path();
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return errors::Fail(errors::Errorf("create %s: %s", dir.string(), ec.message()));
      ::chmod(dir.c_str(), 0700);
    }
  }
  // The temporary name sits beside the target because rename cannot cross file systems. mkstemp
  // fills in the X characters in place, so `temp` then holds the real name for the clean-up.
  std::string temp = path + ".XXXXXX";
  // mkstemp creates the file with mode 0600.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return errors::Fail(systemError("create", temp));
  ::fchmod(fd, 0600);
  std::size_t written = 0;
  // write may accept only part of the data, so the loop continues from the first unwritten byte.
  while (written < text.size()) {
    ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto error = systemError("write", temp);
      ::close(fd);
      ::unlink(temp.c_str());
      return errors::Fail(error);
    }
    written += static_cast<std::size_t>(n);
  }
  // The data is flushed before the rename, so that after a crash the target name does not refer to
  // half-written contents.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    auto error = systemError("write", temp);
    ::unlink(temp.c_str());
    return errors::Fail(error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    auto error = systemError("rename", temp);
    ::unlink(temp.c_str());
    return errors::Fail(error);
  }
  return errors::Ok();
}

}  // namespace

std::optional<Token> ReadCachedToken(const std::string& path, const std::string& audience,
                                     const std::string& client_id) {
  if (path.empty()) return std::nullopt;
  const json::Object cache = readCache(path);
  auto entry = cache.find(audience);
  if (entry == cache.end() || !entry->second.is_object()) return std::nullopt;
  const json::Value& value = entry->second;
  // A missing member and one that is not a string both read as empty, which the checks below treat
  // as no usable token.
  auto text = [&value](const char* key) -> std::string {
    auto member = value.find(key);
    if (member == value.end() || !member->is_string()) return "";
    return member->get<std::string>();
  };
  if (text("client_id") != client_id) return std::nullopt;
  Token token;
  token.token_type = text("token_type");
  token.access_token = text("access_token");
  if (token.token_type.empty() || token.access_token.empty()) return std::nullopt;
  // An expiry that is absent, not a number, zero or negative leaves token.expiry unset, meaning
  // unknown; the token is still returned.
  auto expiry = value.find("expiry");
  if (expiry != value.end() && expiry->is_number()) {
    const double seconds = expiry->get<double>();
    if (std::isfinite(seconds) && seconds > 0) {
      // The clock's time points end in the year 2262; a later expiry would
      // overflow them and make the token look long expired.
      constexpr auto kLatest =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 86400;
      const double capped = std::min(seconds, static_cast<double>(kLatest));
      token.expiry = Clock::time_point(std::chrono::seconds(static_cast<std::int64_t>(capped)));
    }
  }
  return token;
}

errors::Status WriteCachedToken(const std::string& path, const std::string& audience,
                                const std::string& client_id, const Token& token) {
  if (path.empty()) return errors::Ok();
  json::Object cache = readCache(path);
  // An unknown expiry is stored as 0, which ReadCachedToken turns back into an unset one.
  // Fractions of a second are dropped, so a cached token seems to expire slightly early rather
  // than late.
  std::int64_t expiry = 0;
  if (token.expiry) {
    expiry =
        std::chrono::duration_cast<std::chrono::seconds>(token.expiry->time_since_epoch()).count();
  }
  cache[audience] = json::Object{
      {"client_id", client_id},
      {"token_type", token.token_type},
      {"access_token", token.access_token},
      {"expiry", expiry},
  };
  auto text = json::Marshal(json::Value(std::move(cache)));
  if (!text) return errors::Fail(text.error());
  return writePrivateFile(path, *text + "\n");
}

}  // namespace fennick::zeebe
