/*
 * Turns configuration text of several formats into one JSON tree with lower-cased keys.
 * ParseConfig picks the parser by type; the JSON, YAML and TOML parsers let a library read the
 * text and then rebuild its result recursively, while parseKeyValues reads the line formats
 * itself. Objects are filled through put, which merges sections whose names differ only in case;
 * putPath adds the nesting of dotted keys for the line formats. Parser failures come back as
 * errors and get their common prefix in ParseConfig.
 */
#include "internal/app/config/parse.h"

#include <yaml-cpp/yaml.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <regex>
#include <sstream>
#include <string>

#include "service/util/json/json.h"
#include "service/util/strfmt/errorf.h"
#include "service/util/text/text.h"

namespace fennick::appconfig {
namespace {

// Spaces, tabs and carriage returns around a line of a key/value text; line
// feeds split the lines, and other ASCII spaces are kept.
std::string_view trim(std::string_view text) { return text::Trim(text, " \t\r"); }

// Stores `value` under `key` in `object`; when both the old and the new value are
// objects they are merged, so "Log" and "log" sections end up as one.
void put(json::Value& object, std::string key, json::Value value) {
  auto it = object.find(key);
  if (it != object.end() && it->is_object() && value.is_object()) {
    // The merge goes down level by level: {"a":1,"b":2} with {"b":3} put on top ends as
    // {"a":1,"b":3}. Unless both sides are objects, the later value replaces the earlier one
    // whole.
    for (auto& [k, v] : value.items()) put(*it, k, std::move(v));
    return;
  }
  object[std::move(key)] = std::move(value);
}

// Puts a dotted key ("log.level") as a nested path.
void putPath(json::Value& object, std::string_view dotted, json::Value value) {
  json::Value* node = &object;
  std::string key = LowerKey(dotted);
  for (auto dot = key.find('.'); dot != std::string::npos; dot = key.find('.')) {
    const std::string head = key.substr(0, dot);
    json::Value& child = (*node)[head];
    // A plain value in the way of a path gives way to an object: "a=1" followed by "a.b=2" leaves
    // only {"a":{"b":"2"}}. In the opposite order the final put replaces the object with "1".
    if (!child.is_object()) child = json::Value::object();
    node = &child;
    key = key.substr(dot + 1);
  }
  put(*node, key, std::move(value));
}

// Rebuilds a parsed JSON document with lower-cased object keys.
json::Value lowerKeys(const json::Value& value) {
  if (value.is_object()) {
    json::Value out = json::Value::object();
    // The keys are lowered before put compares them, so {"Log":{"a":1},"log":{"b":2}} becomes
    // {"log":{"a":1,"b":2}}.
    for (const auto& [key, child] : value.items()) put(out, LowerKey(key), lowerKeys(child));
    return out;
  }
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& child : value) out.push_back(lowerKeys(child));
    return out;
  }
  return value;
}

errors::Result<json::Value> parseJSON(std::string_view text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return errors::Fail(doc.error());
  if (!doc->is_object()) {
    // A document that is just null counts as an empty configuration; other non-objects are
    // refused, since the tree's root must hold keys.
    if (doc->is_null()) return json::Value::object();
    return errors::Fail(errors::New("the document is not an object"));
  }
  return lowerKeys(*doc);
}

// A plain YAML scalar resolved to null, a truth value, an integer, a double or text.
json::Value yamlScalar(const std::string& text) {
  // The patterns are built once, on the first call, and regex_match tests the whole text, so "10s"
  // stays text.
  static const std::regex kInt("[-+]?(0|[1-9][0-9]*)");
  static const std::regex kHex("0x[0-9a-fA-F]+");
  static const std::regex kOct("0o[0-7]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") {
    return nullptr;
  }
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  try {
    // Integers are tried before kFloat, which would match "42" as well and make it a double. kInt
    // refuses leading zeros, so "010" falls through to kFloat and becomes 10.0, not octal 8.
    if (std::regex_match(text, kInt)) return std::stoll(text, nullptr, 10);
    // The prefix is cut off before conversion: "0x1F" gives 31, and "0o17" on the next line gives
    // 15.
    if (std::regex_match(text, kHex)) return std::stoll(text.substr(2), nullptr, 16);
    if (std::regex_match(text, kOct)) return std::stoll(text.substr(2), nullptr, 8);
    if (std::regex_match(text, kFloat)) return std::stod(text);
  } catch (const std::exception&) {
    return text;  // out of range: keep the text
  }
  if (text == ".inf" || text == "+.inf" || text == ".Inf" || text == "+.Inf") {
    return std::numeric_limits<double>::infinity();
  }
  if (text == "-.inf" || text == "-.Inf") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::nan("");
  return text;
}

json::Value fromYAML(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: {
      json::Value out = json::Value::object();
      // A key that cannot be read as a string, such as a nested mapping, makes as() throw;
      // parseYAML catches that along with the syntax errors.
      for (const auto& pair : node)
        put(out, LowerKey(pair.first.as<std::string>()), fromYAML(pair.second));
      return out;
    }
    case YAML::NodeType::Sequence: {
      json::Value out = json::Value::array();
      for (const auto& child : node) out.push_back(fromYAML(child));
      return out;
    }
    case YAML::NodeType::Scalar:
      // A quoted scalar is always text; a plain one is resolved.
      if (node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str") return node.Scalar();
      return yamlScalar(node.Scalar());
    default:
      return nullptr;
  }
}

errors::Result<json::Value> parseYAML(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // Empty text or a text of comments alone loads as null and gives an empty configuration.
    if (root.IsNull()) return json::Value::object();
    if (!root.IsMap()) return errors::Fail(errors::New("the document is not a mapping"));
    return fromYAML(root);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(e.what()));
  }
}

json::Value fromTOML(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    json::Value out = json::Value::object();
    // TOML keys are case-sensitive, so the library accepts "Log" and "log" as two tables; put
    // joins them here.
    for (const auto& [key, child] : *table) put(out, LowerKey(key.str()), fromTOML(child));
    return out;
  }
  if (const auto* array = node.as_array()) {
    json::Value out = json::Value::array();
    for (const auto& child : *array) out.push_back(fromTOML(child));
    return out;
  }
  if (const auto* v = node.as_string()) return v->get();
  if (const auto* v = node.as_integer()) return v->get();
  if (const auto* v = node.as_floating_point()) return v->get();
  if (const auto* v = node.as_boolean()) return v->get();
  std::ostringstream text;  // dates and times keep their written form
  // A node has exactly one type, so at most one of these three lines writes to `text`.
  if (const auto* v = node.as_date()) text << *v;
  if (const auto* v = node.as_time()) text << *v;
  if (const auto* v = node.as_date_time()) text << *v;
  return text.str();
}

errors::Result<json::Value> parseTOML(std::string_view text) {
  try {
    return fromTOML(toml::parse(text));
  } catch (const toml::parse_error& e) {
    std::ostringstream message;
    message << e.description() << " (" << e.source().begin << ")";
    return errors::Fail(errors::New(message.str()));
  }
}

// The key=value formats. Dotted keys nest ("log.level=4"), as in the other types.
enum class Flavour { kProperties, kIni, kDotenv };

// Reads one entry per line and stores each value as text, so "level=4" gives "4" and not a number.
// A repeated key keeps its last value. Comments are recognized only at the start of a line; in
// "a=5 # x" the value is "5 # x".
errors::Result<json::Value> parseKeyValues(std::string_view text, Flavour flavour) {
  json::Value out = json::Value::object();
  std::string section;
  int number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    ++number;
    if (line.empty() || line[0] == '#' || (flavour == Flavour::kProperties && line[0] == '!') ||
        (flavour == Flavour::kIni && line[0] == ';')) {
      continue;
    }
    if (flavour == Flavour::kIni && line.front() == '[') {
      // A lone "[" fails here because its last character is not "]", so the length below is never
      // negative. "[]" passes and sets an empty section, which returns to the top level.
      if (line.back() != ']')
        return errors::Fail(errors::Errorf("line %d: unclosed section", number));
      section = std::string(trim(line.substr(1, line.size() - 2)));
      continue;
    }
    std::string_view entry = line;
    if (flavour == Flavour::kDotenv && entry.starts_with("export ")) entry = trim(entry.substr(7));
    const auto separator =
        flavour == Flavour::kDotenv ? entry.find('=') : entry.find_first_of("=:");
    if (separator == std::string_view::npos) {
      if (flavour != Flavour::kProperties) {
        return errors::Fail(errors::Errorf("line %d: no \"=\" in %q", number, line));
      }
      putPath(out, entry, std::string());  // a bare key has the empty value
      continue;
    }
    const std::string_view key = trim(entry.substr(0, separator));
    std::string_view value = trim(entry.substr(separator + 1));
    // One matching pair of quotes is removed, after trimming, so spaces inside the quotes survive.
    // The size test keeps a single quote character from counting as both ends. Escapes are not
    // interpreted, and properties values keep their quotes.
    if (flavour != Flavour::kProperties && value.size() >= 2 &&
        (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (key.empty()) return errors::Fail(errors::Errorf("line %d: empty key", number));
    // Under "[log]" the line "Level=4" is stored as the path "log.Level", which putPath lowers and
    // nests into {"log":{"level":"4"}}. A section name with dots nests the same way.
    putPath(out, section.empty() ? std::string(key) : section + "." + std::string(key),
            std::string(value));
  }
  return out;
}

}  // namespace

// Code that looks up keys in the tree has to lower them the same way, or a mixed-case name finds
// nothing.
std::string LowerKey(std::string_view key) { return text::ToLower(key); }

errors::Result<json::Value> ParseConfig(std::string_view type, std::string_view text) {
  errors::Result<json::Value> tree;
  if (type == "json") {
    tree = parseJSON(text);
  } else if (type == "yaml" || type == "yml") {
    tree = parseYAML(text);
  } else if (type == "toml") {
    tree = parseTOML(text);
  } else if (type == "properties" || type == "props" || type == "prop") {
    tree = parseKeyValues(text, Flavour::kProperties);
  } else if (type == "ini") {
    tree = parseKeyValues(text, Flavour::kIni);
  } else if (type == "dotenv" || type == "env") {
    tree = parseKeyValues(text, Flavour::kDotenv);
  } else {
    // Returned directly, so this message does not get the "While parsing config" prefix that
    // parser errors receive below.
    return errors::Fail(errors::Errorf("Unsupported Config Type %q", type));
  }
  if (!tree) return errors::Fail(tree.error().Wrap("While parsing config: %s"));
  return tree;
}

}  // namespace fennick::appconfig
