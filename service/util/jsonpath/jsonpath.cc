#include "service/util/jsonpath/jsonpath.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <optional>
#include <system_error>
#include <vector>

#include "service/util/json/json.h"

namespace fennick::jsonpath {
namespace {

// One character of a member-name pattern: a literal byte, "*" or "?".
struct PatternChar {
  enum Type { kByte, kStar, kOne } type = kByte;
  char byte = 0;
};

// One path element: its literal name (escapes resolved) and, when it holds an
// unescaped wildcard, the pattern to match member names against.
struct Element {
  std::string name;
  std::vector<PatternChar> pattern;
  bool wildcard = false;
};

std::vector<Element> parsePath(std::string_view path) {
  std::vector<Element> elements(1);
  for (std::size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    Element& current = elements.back();
    if (c == '\\') {
      if (++i == path.size()) break;  // a lone trailing "\" escapes nothing
      current.name.push_back(path[i]);
      current.pattern.push_back({PatternChar::kByte, path[i]});
    } else if (c == '.') {
      elements.emplace_back();
    } else if (c == '*' || c == '?') {
      current.wildcard = true;
      current.name.push_back(c);
      current.pattern.push_back({c == '*' ? PatternChar::kStar : PatternChar::kOne, c});
    } else {
      current.name.push_back(c);
      current.pattern.push_back({PatternChar::kByte, c});
    }
  }
  return elements;
}

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes), so
// that "?" matches one character of a non-ASCII name rather than one byte.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Glob match with single backtracking point for the last "*": linear in the
// usual case, at worst pattern length x name length.
bool matchPattern(const std::vector<PatternChar>& pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::optional<std::size_t> star_p;
  std::size_t star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size()) {
      const PatternChar& pc = pattern[p];
      if (pc.type == PatternChar::kStar) {
        star_p = p++;
        star_n = n;
        continue;
      }
      if (pc.type == PatternChar::kOne) {
        std::size_t len = sequenceLength(static_cast<unsigned char>(name[n]));
        n = std::min(name.size(), n + len);
        ++p;
        continue;
      }
      if (pc.byte == name[n]) {
        ++p;
        ++n;
        continue;
      }
    }
    if (!star_p) return false;
    p = *star_p + 1;
    star_n =
        std::min(name.size(), star_n + sequenceLength(static_cast<unsigned char>(name[star_n])));
    n = star_n;
  }
  while (p < pattern.size() && pattern[p].type == PatternChar::kStar) ++p;
  return p == pattern.size();
}

std::optional<std::size_t> arrayIndex(const Element& element) {
  if (element.wildcard || element.name.empty()) return std::nullopt;
  std::size_t index = 0;
  const char* first = element.name.data();
  const char* last = first + element.name.size();
  auto [end, ec] = std::from_chars(first, last, index);
  if (ec != std::errc() || end != last) return std::nullopt;
  return index;
}

const json::Value* step(const json::Value& value, const Element& element) {
  if (value.is_object()) {
    const json::Object& object = value.get_ref<const json::Object&>();
    if (!element.wildcard) {
      auto it = object.find(element.name);
      return it == object.end() ? nullptr : &it->second;
    }
    for (const auto& [key, member] : object) {
      if (matchPattern(element.pattern, key)) return &member;
    }
    return nullptr;
  }
  if (value.is_array()) {
    std::optional<std::size_t> index = arrayIndex(element);
    if (!index || *index >= value.size()) return nullptr;
    return &value[*index];
  }
  return nullptr;
}

Result resultOf(const json::Value& value) {
  Result result;
  switch (value.type()) {
    case json::Value::value_t::null:
      result.kind = Kind::kNull;
      result.raw = "null";
      return result;
    case json::Value::value_t::boolean:
      result.kind = value.get<bool>() ? Kind::kTrue : Kind::kFalse;
      result.raw = value.get<bool>() ? "true" : "false";
      return result;
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      result.kind = Kind::kNumber;
      result.num = value.get<double>();
      break;
    case json::Value::value_t::string:
      result.kind = Kind::kString;
      result.str = value.get_ref<const std::string&>();
      break;
    case json::Value::value_t::object:
    case json::Value::value_t::array:
      result.kind = Kind::kJSON;
      break;
    default:
      return result;
  }
  // The codec only fails on NaN or infinities, which parsed documents never hold;
  // such a value keeps its kind with an empty raw text.
  if (auto raw = json::Marshal(value)) result.raw = std::move(*raw);
  return result;
}

bool isIntegerText(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string Result::String() const {
  switch (kind) {
    case Kind::kNull:
      return "";
    case Kind::kFalse:
      return "false";
    case Kind::kTrue:
      return "true";
    case Kind::kString:
      return str;
    case Kind::kJSON:
      return raw;
    case Kind::kNumber:
      break;
  }
  if (isIntegerText(raw)) return raw;
  // Shortest round-trip digits in fixed notation: 1e+21 becomes a 1 and 21 zeros.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, num, std::chars_format::fixed);
  if (ec != std::errc()) return raw;
  return std::string(buffer, end);
}

json::Value Result::Value() const {
  switch (kind) {
    case Kind::kNull:
      return nullptr;
    case Kind::kFalse:
      return false;
    case Kind::kTrue:
      return true;
    case Kind::kNumber:
      return num;
    case Kind::kString:
      return str;
    case Kind::kJSON:
      break;
  }
  auto value = json::Unmarshal(raw);
  return value ? std::move(*value) : json::Value();
}

Result Get(const json::Value& document, std::string_view path) {
  if (path.empty()) return {};
  const json::Value* current = &document;
  for (const Element& element : parsePath(path)) {
    current = step(*current, element);
    if (current == nullptr) return {};
  }
  return resultOf(*current);
}

Result Get(std::string_view json_text, std::string_view path) {
  auto document = json::Unmarshal(json_text);
  if (!document) return {};
  return Get(*document, path);
}

}  // namespace fennick::jsonpath
