/*
 * Applies FENNICK_ variables to the parsed tree. ApplyPrefixedEnvironment goes through the field
 * paths collected from Config, looks up the two variables of each, and lets put store the value as
 * text at the lower-cased path. It has to run after ApplyEnvironment, which could overwrite these
 * values with the dotted variables, and before Decode, which converts the texts and uses the
 * returned sources and errors in its messages.
 */
#include "internal/app/config/env.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "internal/app/config/fields.h"
#include "internal/app/config/parse.h"
#include "service/errors/errors.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/strfmt/strfmt.h"
#include "service/util/text/text.h"

namespace fennick::appconfig {
namespace {

// The field paths of every key (the leaves of Config), in declaration order.
template <Record R>
void collectKeys(const R& record, const std::string& prefix, std::vector<std::string>& out) {
  VisitFields(record, [&](std::string_view field, const auto& value) {
    std::string path = prefix.empty() ? std::string(field) : prefix + "." + std::string(field);
    // A section adds no path of its own, only those of its members, so Log as a whole cannot be
    // set by a variable.
    if constexpr (Record<std::remove_cvref_t<decltype(value)>>) {
      collectKeys(value, path, out);
    } else {
      out.push_back(std::move(path));
    }
  });
}

const std::vector<std::string>& keyPaths() {
  // The paths depend on the types alone, so they are collected once from a default Config.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    collectKeys(Config{}, "", out);
    return out;
  }();
  return paths;
}

// The variable's value, or nothing when it is unset or empty.
std::optional<std::string> lookup(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// Reads at most kMaxEnvFileBytes of `path`. Error texts name the path and the
// reason only, never what was read.
errors::Result<std::string> readValueFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Fail(errors::Errorf("open %s: %s", path, std::strerror(errno)));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // close may change errno, so the reason is saved first.
      const int error = errno;
      ::close(fd);
      return errors::Fail(errors::Errorf("read %s: %s", path, std::strerror(error)));
    }
    if (got == 0) break;
    // Checked before appending, so the text never exceeds the limit; a file of exactly 1048576
    // bytes is accepted.
    if (text.size() + static_cast<std::size_t>(got) > kMaxEnvFileBytes) {
      ::close(fd);
      return errors::Fail(errors::Errorf("%s is larger than %d bytes", path, kMaxEnvFileBytes));
    }
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  // "abc\r\n" becomes "abc", but of two line feeds at the end only the last is dropped.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return text;
}

// Stores `value` at the lower-cased form of `path` in `tree`, making absent or
// null sections objects. False when a section is something else.
bool put(json::Value& tree, const std::string& path, std::string value) {
  json::Value* node = &tree;
  std::string_view rest = path;
  for (auto dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
    // Indexing adds an absent key as null, which the next line turns into an object: Log.Level
    // ends up under log as level.
    json::Value& child = (*node)[LowerKey(rest.substr(0, dot))];
    if (child.is_null()) child = json::Value::object();
    if (!child.is_object()) return false;
    node = &child;
    rest.remove_prefix(dot + 1);
  }
  (*node)[LowerKey(rest)] = std::move(value);
  return true;
}

}  // namespace

std::string EnvVariable(const std::string& path) {
  std::string name = "FENNICK_" + path;
  std::ranges::transform(name, name.begin(),
                         [](char c) { return c == '.' ? '_' : text::ToUpper(c); });
  return name;
}

EnvSettings ApplyPrefixedEnvironment(json::Value& tree) {
  EnvSettings settings;
  if (!tree.is_object()) return settings;
  for (const std::string& path : keyPaths()) {
    const std::string variable = EnvVariable(path);
    const std::string file_variable = variable + "_FILE";
    auto value = lookup(variable);
    const auto file = lookup(file_variable);
    // lookup reports an empty variable as unset, so an empty one beside a filled one is no
    // conflict.
    if (value && file) {
      settings.errors.push_back(
          strfmt::Format("%s and %s are both set; set only one", variable, file_variable));
      continue;
    }
    EnvSource source{variable, ""};
    if (file) {
      auto read = readValueFile(*file);
      if (!read) {
        settings.errors.push_back(strfmt::Format("%s: %s", file_variable, read.error()));
        continue;
      }
      // A file holding just a line break is empty by now and leaves the key as it was.
      if (read->empty()) continue;
      value = std::move(*read);
      source = {file_variable, *file};
    }
    if (!value) continue;
    // No source is recorded when put refuses, because the value was not stored and Decode's error
    // is then about what the tree already held.
    if (put(tree, path, std::move(*value))) settings.sources[path] = std::move(source);
  }
  return settings;
}

}  // namespace fennick::appconfig
