/*
 * Finds the configuration file described by a list of paths and turns it, with environment
 * variables on top, into a Config. Load feeds each path to addPath, which gathers a base name, a
 * type and the search directories in one Search. findFile then probes those directories, readFile
 * takes in the hit, and ParseConfig gets the text together with the type from the paths, not the
 * extension of the file found. Failures up to parsing carry the stage kRead, a failure in Decode
 * carries kDecode.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "internal/app/config/config.h"
#include "internal/app/config/decode.h"
#include "internal/app/config/env.h"
#include "internal/app/config/parse.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::appconfig {
namespace {

// Accepted types, in the order in which files are searched.
constexpr std::string_view kTypes[] = {"json", "toml", "yaml",   "yml", "properties", "props",
                                       "prop", "hcl",  "dotenv", "env", "ini"};

bool isAcceptedType(std::string_view type) {
  for (std::string_view accepted : kTypes) {
    if (accepted == type) return true;
  }
  return false;
}

// What the paths say about the file to look for.
struct Search {
  std::string base = "config";
  std::string type = "env";
  std::vector<std::string> dirs;
};

std::string absoluteDir(const std::string& dir) {
  std::error_code ec;
  std::string out = std::filesystem::absolute(dir, ec).lexically_normal().string();
  // Normalizing "/etc/app/" keeps the last slash, so it is cut here. The size test leaves the root
  // "/" whole and keeps back() off the empty path that a failed absolute() gives.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Later paths override the base and type of earlier ones, while directories add up:
// "/etc/a/app.yaml" then "/etc/b/.toml" gives base "app", type "toml" and both directories. A path
// without a slash adds no directory.
errors::Status addPath(Search& search, const std::string& path) {
  const auto slash = path.rfind('/');
  // The slash stays in `dir` so that "/app.yaml" gives "/" and not the empty text, which means no
  // directory below.
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // Without a "." there is neither a base name nor a type to search for.
  if (dot == std::string::npos) {
    return errors::Fail(errors::Errorf("Config File %q has no type extension", path));
  }
  // The last dot splits the name, so "a.b.yaml" has the base "a.b". An empty half keeps the value
  // set so far: ".toml" changes only the type, "app." only the base.
  if (dot != 0) search.base = name.substr(0, dot);
  if (dot + 1 < name.size()) search.type = name.substr(dot + 1);
  if (!dir.empty()) {
    std::string absolute = absoluteDir(dir);
    if (std::ranges::find(search.dirs, absolute) == search.dirs.end()) {
      search.dirs.push_back(std::move(absolute));
    }
  }
  return errors::Ok();
}

bool isFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

// One directory is tried with each type and then with the bare name before the next one is looked
// at, so /a/app.ini wins over /b/app.json. Without directories the search fails at once and lists
// "[]".
errors::Result<std::filesystem::path> findFile(const Search& search) {
  for (const auto& dir : search.dirs) {
    for (std::string_view type : kTypes) {
      std::filesystem::path candidate =
          std::filesystem::path(dir) / (search.base + "." + std::string(type));
      if (isFile(candidate)) return candidate;
    }
    std::filesystem::path bare = std::filesystem::path(dir) / search.base;
    if (isFile(bare)) return bare;
  }
  std::string list = "[";
  for (std::size_t i = 0; i < search.dirs.size(); ++i) {
    if (i > 0) list += ' ';
    list += search.dirs[i];
  }
  list += ']';
  return errors::Fail(errors::Errorf("Config File %q Not Found in %q", search.base, list));
}

errors::Result<std::string> readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Fail(errors::Errorf("open %s: %s", path.string(), std::strerror(errno)));
  std::ostringstream text;
  // An empty file sets the fail bit of `text`, not of `in`, so it is returned as an empty string
  // and not as an error.
  text << in.rdbuf();
  if (in.bad())
    return errors::Fail(errors::Errorf("read %s: %s", path.string(), std::strerror(errno)));
  return text.str();
}

std::unexpected<LoadError> readFailure(errors::Error error) {
  return std::unexpected(LoadError{LoadError::Stage::kRead, std::move(error)});
}

}  // namespace

std::expected<Config, LoadError> Load(std::span<const std::string> paths) {
  Search search;
  for (const auto& path : paths) {
    if (auto added = addPath(search, path); !added) return readFailure(added.error());
  }
  const auto file = findFile(search);
  if (!file) return readFailure(file.error());
  // Checked after the search: an unknown type whose file is also missing is reported as not found.
  // The match is exact, so "YAML" is refused.
  if (!isAcceptedType(search.type)) {
    return readFailure(errors::Errorf("Unsupported Config Type %q", search.type));
  }
  const auto text = readFile(*file);
  if (!text) return readFailure(text.error());
  auto tree = ParseConfig(search.type, *text);
  if (!tree) return readFailure(tree.error());

  // Precedence, lowest first: the file, the dotted variable (keys the file has),
  // the FENNICK_ variable or its _FILE form.
  ApplyEnvironment(*tree);
  const EnvSettings env = ApplyPrefixedEnvironment(*tree);
  Config cfg;
  if (auto decoded = Decode(*tree, cfg, env); !decoded) {
    return std::unexpected(LoadError{LoadError::Stage::kDecode, decoded.error()});
  }
  return cfg;
}

}  // namespace fennick::appconfig
