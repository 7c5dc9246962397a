#include "service/util/jsonpath/jsonpath.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "service/util/json/json.h"

namespace fennick::jsonpath {
namespace {

// One character of a member-name pattern: a literal byte, "*" or "?".
struct PatternChar {
  enum Type : char { kByte, kStar, kOne } type = kByte;
  char byte = 0;
};

// Length of the UTF-8 sequence that starts with `lead` (1 for stray bytes), so
// that "?" matches one character of a non-ASCII name rather than one byte.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF7) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// The position one character after `n` (n < name.size()). "?" steps by it, and
// so does "*" when it takes one more character; a cut sequence at the end takes
// the rest of the name.
std::size_t nextChar(std::string_view name, std::size_t n) {
  return std::min(name.size(), n + sequenceLength(static_cast<unsigned char>(name[n])));
}

// The pattern characters between two runs of "*". A segment without "?" is
// literal: it keeps its bytes, searched for with a Knuth-Morris-Pratt table.
struct Segment {
  bool literal = true;
  std::vector<PatternChar> chars;      // a segment with "?"
  std::string text;                    // a literal segment
  std::vector<std::uint32_t> borders;  // borders[i]: longest proper border of text[0..i]

  bool empty() const { return literal ? text.empty() : chars.empty(); }
};

// Where trying a segment at one position of a name ends.
struct Attempt {
  enum Outcome { kMismatch, kRunOff, kComplete } outcome;
  std::size_t end = 0;  // after the segment, for kComplete
};

Attempt attempt(const Segment& segment, std::string_view name, std::size_t n) {
  if (segment.literal) {
    const std::string_view text = segment.text;
    const std::size_t available = name.size() - n;
    if (available < text.size()) {
      return {name.substr(n) == text.substr(0, available) ? Attempt::kRunOff : Attempt::kMismatch};
    }
    if (name.substr(n, text.size()) != text) return {Attempt::kMismatch};
    return {Attempt::kComplete, n + text.size()};
  }
  for (const PatternChar& pc : segment.chars) {
    if (n >= name.size()) return {Attempt::kRunOff};
    if (pc.type == PatternChar::kOne) {
      n = nextChar(name, n);
    } else if (pc.byte == name[n]) {
      ++n;
    } else {
      return {Attempt::kMismatch};
    }
  }
  return {Attempt::kComplete, n};
}

// A compiled member-name pattern: the segment before the first "*" and one
// segment after each run of "*" (the last one empty when the pattern ends with
// "*").
//
// The matching rule: the first segment must match at the start of the name. A
// "*" then takes characters one at a time (as "?" counts them), and the segment
// after it is placed at the first such position where it does not mismatch; it
// is never moved again once the next "*" is reached. Running off the end of the
// name inside a segment fails the match, and the last segment must end exactly
// at the end of the name. A literal segment is found with one left-to-right
// scan, so a pattern of literals and "*" costs time linear in name and pattern.
// A segment with "?" after a "*" is tried at each candidate position, which
// costs its length per position; such segments are limited to
// kMaxSearchedSegment characters, and a pattern with a longer one matches no name.
constexpr std::size_t kMaxSearchedSegment = 64;

class Glob {
 public:
  explicit Glob(const std::vector<PatternChar>& pattern) {
    segments_.emplace_back();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern[i].type == PatternChar::kStar) {
        if (i == 0 || pattern[i - 1].type != PatternChar::kStar) segments_.emplace_back();
        continue;
      }
      Segment& segment = segments_.back();
      segment.chars.push_back(pattern[i]);
      if (pattern[i].type == PatternChar::kOne) segment.literal = false;
    }
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      Segment& segment = segments_[i];
      if (segment.literal) {
        for (const PatternChar& pc : segment.chars) segment.text.push_back(pc.byte);
        segment.chars = {};
        segment.borders = bordersOf(segment.text);
      } else if (i > 0 && segment.chars.size() > kMaxSearchedSegment) {
        searchable_ = false;
      }
    }
  }

  bool Matches(std::string_view name) const {
    if (!searchable_) return false;
    const Attempt head = attempt(segments_.front(), name, 0);
    if (head.outcome != Attempt::kComplete) return false;
    if (segments_.size() == 1) return head.end == name.size();
    std::size_t at = head.end;
    for (std::size_t i = 1; i < segments_.size(); ++i) {
      if (at == name.size()) return restEmpty(i);
      const Segment& segment = segments_[i];
      if (segment.empty()) return true;  // the pattern ends with "*"
      if (i + 1 == segments_.size()) return matchesTail(segment, name, at);
      std::optional<std::size_t> end =
          segment.literal ? findLiteral(segment, name, at) : findSegment(segment, name, at);
      if (!end) return false;
      at = *end;
    }
    return at == name.size();  // not reached: the last segment returns above
  }

 private:
  static std::vector<std::uint32_t> bordersOf(const std::string& text) {
    std::vector<std::uint32_t> borders(text.size(), 0);
    std::uint32_t k = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
      while (k > 0 && text[i] != text[k]) k = borders[k - 1];
      if (text[i] == text[k]) ++k;
      borders[i] = k;
    }
    return borders;
  }

  // Whether every segment from `first` on is empty (the rest is only "*").
  bool restEmpty(std::size_t first) const {
    for (std::size_t i = first; i < segments_.size(); ++i) {
      if (!segments_[i].empty()) return false;
    }
    return true;
  }

  // The end of the first placement of a literal segment at a position that a
  // "*" starting at `from` can reach; nothing when there is none. Positions
  // where the segment would run off the end come after every complete
  // placement and fail the match, as no placement does.
  static std::optional<std::size_t> findLiteral(const Segment& segment, std::string_view name,
                                                std::size_t from) {
    const std::string& text = segment.text;
    std::size_t reach = from;  // the next position the "*" can reach
    std::size_t k = 0;         // bytes of `text` matched so far
    for (std::size_t i = from; i < name.size(); ++i) {
      while (k > 0 && name[i] != text[k]) k = segment.borders[k - 1];
      if (name[i] == text[k]) ++k;
      if (k < text.size()) continue;
      const std::size_t start = i + 1 - text.size();
      while (reach < start) reach = nextChar(name, reach);
      if (reach == start) return i + 1;
      k = segment.borders[k - 1];
    }
    return std::nullopt;
  }

  // The same for a segment with "?": each reachable position is tried in turn;
  // the first that does not mismatch decides.
  static std::optional<std::size_t> findSegment(const Segment& segment, std::string_view name,
                                                std::size_t from) {
    for (std::size_t start = from; start < name.size(); start = nextChar(name, start)) {
      const Attempt a = attempt(segment, name, start);
      if (a.outcome == Attempt::kComplete) return a.end;
      if (a.outcome == Attempt::kRunOff) return std::nullopt;
    }
    return std::nullopt;
  }

  // Whether the last segment, after a "*" starting at `from`, ends exactly at the
  // end of the name. Placements that end earlier are passed over; one that runs
  // off the end fails.
  static bool matchesTail(const Segment& segment, std::string_view name, std::size_t from) {
    if (segment.literal) {
      // The one placement that ends at the end of the name precedes every
      // placement that runs off it.
      const std::size_t size = segment.text.size();
      if (size > name.size() - from) return false;
      const std::size_t start = name.size() - size;
      if (name.substr(start) != segment.text) return false;
      std::size_t reach = from;
      while (reach < start) reach = nextChar(name, reach);
      return reach == start;
    }
    for (std::size_t start = from; start < name.size(); start = nextChar(name, start)) {
      const Attempt a = attempt(segment, name, start);
      if (a.outcome == Attempt::kRunOff) return false;
      if (a.outcome == Attempt::kComplete && a.end == name.size()) return true;
    }
    return false;
  }

  std::vector<Segment> segments_;
  bool searchable_ = true;
};

// One path element: its literal name (escapes resolved) and, when it holds an
// unescaped wildcard, the pattern to match member names against. A plain
// element's name is a view of the path itself; only an element with escapes or
// wildcards is copied.
struct Element {
  std::string_view name;
  std::string resolved;  // the name with escapes resolved, when it has any
  std::vector<PatternChar> pattern;
  bool wildcard = false;
};

// Reads the element that starts at `at` into `element` and returns where it
// ends: at the "." that ends it, or at the end of the path.
std::size_t nextElement(std::string_view path, std::size_t at, Element& element) {
  std::size_t end = at;
  bool escaped = false;
  bool wildcard = false;
  for (; end < path.size() && path[end] != '.'; ++end) {
    const char c = path[end];
    if (c == '\\') {
      escaped = true;
      if (end + 1 == path.size()) {  // a lone trailing "\" escapes nothing
        end = path.size();
        break;
      }
      ++end;
    } else if (c == '*' || c == '?') {
      wildcard = true;
    }
  }
  const std::string_view text = path.substr(at, end - at);
  element.wildcard = wildcard;
  element.pattern.clear();
  if (!escaped && !wildcard) {
    element.name = text;
    return end;
  }
  element.resolved.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      if (++i == text.size()) break;
      element.resolved.push_back(text[i]);
      if (wildcard) element.pattern.push_back({PatternChar::kByte, text[i]});
    } else if (c == '*' || c == '?') {
      element.resolved.push_back(c);
      element.pattern.push_back({c == '*' ? PatternChar::kStar : PatternChar::kOne, c});
    } else {
      element.resolved.push_back(c);
      if (wildcard) element.pattern.push_back({PatternChar::kByte, c});
    }
  }
  element.name = element.resolved;
  return end;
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
    const Glob glob(element.pattern);
    for (const auto& [key, member] : object) {
      if (glob.Matches(key)) return &member;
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

}  // namespace

namespace {

Kind kindOf(const json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::boolean:
      return value.get<bool>() ? Kind::kTrue : Kind::kFalse;
    case json::Value::value_t::number_float:
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
      return Kind::kNumber;
    case json::Value::value_t::string:
      return Kind::kString;
    case json::Value::value_t::object:
    case json::Value::value_t::array:
      return Kind::kJSON;
    default:
      return Kind::kNull;
  }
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

Result::Result(const json::Value& value) : kind(kindOf(value)), found_(&value) {}

Result::Result(const json::Value& value, std::shared_ptr<const json::Value> document)
    : kind(kindOf(value)), found_(&value), document_(std::move(document)) {}

Result Result::OfText(std::string text) {
  auto value = std::make_shared<const json::Value>(std::move(text));
  const json::Value& found = *value;
  return Result(found, std::move(value));
}

std::string Result::Raw() const {
  if (found_ == nullptr) return "";
  std::string raw;
  // The codec only fails on NaN, infinities and binary values, which parsed
  // documents never hold; such a value keeps its kind with an empty raw text.
  if (!json::AppendMarshal(raw, *found_)) raw.clear();
  return raw;
}

std::string_view Result::Str() const {
  if (kind != Kind::kString) return {};
  return found_->get_ref<const std::string&>();
}

double Result::Num() const { return kind == Kind::kNumber ? found_->get<double>() : 0; }

std::string Result::String() const {
  switch (kind) {
    case Kind::kNull:
      return "";
    case Kind::kFalse:
      return "false";
    case Kind::kTrue:
      return "true";
    case Kind::kString:
      return std::string(Str());
    case Kind::kJSON:
      return Raw();
    case Kind::kNumber:
      break;
  }
  // The writer prints integers built in code exactly and doubles in their
  // shortest form; an integer text stays as the writer prints it.
  std::string raw = Raw();
  if (isIntegerText(raw)) return raw;
  // Shortest round-trip digits in fixed notation: 1e+21 becomes a 1 and 21 zeros.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, Num(), std::chars_format::fixed);
  if (ec != std::errc()) return raw;
  return std::string(buffer, end);
}

json::Value Result::Value() const { return found_ == nullptr ? json::Value() : *found_; }

const json::Value* Find(const json::Value& document, std::string_view path) {
  if (path.empty()) return nullptr;
  const json::Value* current = &document;
  Element element;
  for (std::size_t at = 0;;) {
    const std::size_t end = nextElement(path, at, element);
    current = step(*current, element);
    if (current == nullptr) return nullptr;
    if (end == path.size()) return current;
    at = end + 1;  // past the "."
  }
}

std::optional<Root> RootOf(std::string_view path) {
  if (path.empty()) return std::nullopt;
  Element element;
  const std::size_t end = nextElement(path, 0, element);
  if (element.wildcard) return std::nullopt;
  return Root{std::string(element.name), end == path.size() ? std::string_view::npos : end + 1};
}

namespace {

// Where the value that starts at text[i] ends, in a text in the codec's form;
// npos for a text that is not (the caller then decodes instead).
std::size_t skipValue(std::string_view text, std::size_t i) {
  auto skipString = [&text](std::size_t at) {  // at: the opening quote
    for (++at; at < text.size(); ++at) {
      if (text[at] == '\\') {
        ++at;
      } else if (text[at] == '"') {
        return at + 1;
      }
    }
    return std::string_view::npos;
  };
  if (i >= text.size()) return std::string_view::npos;
  const char c = text[i];
  if (c == '"') return skipString(i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < text.size()) {
      const char d = text[i];
      if (d == '"') {
        i = skipString(i);
        if (i == std::string_view::npos) return i;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return std::string_view::npos;
  }
  while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']') ++i;
  return i;
}

// The step of `element` into the value `text`, as step() takes it in the
// decoded value.
TextFound stepText(std::string_view text, const Element& element) {
  constexpr auto npos = std::string_view::npos;
  if (text.empty()) return {TextFound::kUnknown};
  if (text.front() == '{') {
    std::size_t i = 1;
    while (i < text.size() && text[i] == '"') {
      const std::size_t name_end = text.find('"', i + 1);
      if (name_end == npos) return {TextFound::kUnknown};
      const std::string_view name = text.substr(i + 1, name_end - i - 1);
      // A name with an escape reads otherwise than it is written.
      if (name.find('\\') != npos) return {TextFound::kUnknown};
      const std::size_t value = name_end + 2;  // past '"' and ':'
      const std::size_t value_end = skipValue(text, value);
      if (value_end == npos) return {TextFound::kUnknown};
      if (name == element.name) return {TextFound::kFound, text.substr(value, value_end - value)};
      if (name > element.name) return {TextFound::kNone};  // members are in byte order
      i = value_end + 1;                                   // past ','
    }
    return {TextFound::kNone};
  }
  if (text.front() == '[') {
    const std::optional<std::size_t> index = arrayIndex(element);
    if (!index || text.size() < 2 || text[1] == ']') return {TextFound::kNone};
    std::size_t i = 1;
    for (std::size_t n = 0;; ++n) {
      const std::size_t value_end = skipValue(text, i);
      if (value_end == npos) return {TextFound::kUnknown};
      if (n == *index) return {TextFound::kFound, text.substr(i, value_end - i)};
      if (value_end >= text.size() || text[value_end] != ',') return {TextFound::kNone};
      i = value_end + 1;
    }
  }
  return {TextFound::kNone};
}

}  // namespace

TextFound FindInText(std::string_view text, std::string_view path, std::size_t rest) {
  if (rest == std::string_view::npos) return {TextFound::kFound, text};
  Element element;
  for (std::size_t at = rest;;) {
    const std::size_t end = nextElement(path, at, element);
    if (element.wildcard) return {TextFound::kUnknown};
    const TextFound found = stepText(text, element);
    if (found.outcome != TextFound::kFound || end == path.size()) return found;
    text = found.text;
    at = end + 1;  // past the "."
  }
}

Result Get(const json::Value& document, std::string_view path) {
  const json::Value* found = Find(document, path);
  return found == nullptr ? Result() : Result(*found);
}

Result Get(std::string_view json_text, std::string_view path) {
  auto document = json::Unmarshal(json_text);
  if (!document) return {};
  auto kept = std::make_shared<const json::Value>(std::move(*document));
  const json::Value* found = Find(*kept, path);
  return found == nullptr ? Result() : Result(*found, std::move(kept));
}

}  // namespace fennick::jsonpath
