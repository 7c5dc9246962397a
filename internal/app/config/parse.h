// Parsers of the configuration types into one tree: objects with lower-cased keys
// (so that keys match without regard to case), arrays, texts, integers, doubles,
// truth values and null.
#pragma once

#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::appconfig {

// A key as the tree stores it: lower-cased (ASCII letters only).
std::string LowerKey(std::string_view key);

// Parses `text` as configuration type `type` ("json", "yaml", "env", ...). A text
// that does not parse gives "While parsing config: <reason>"; a type among the
// accepted ones that is not parsed here gives "Unsupported Config Type <type>".
errors::Result<json::Value> ParseConfig(std::string_view type, std::string_view text);

}  // namespace fennick::appconfig
