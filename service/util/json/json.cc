#include "service/util/json/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace fennick::json {
namespace {

// Nesting limits. Code that walks values recursively (this writer, the value's
// copy and comparison) must not exhaust a thread's stack on a hostile text, so the
// reader refuses deeper documents. The writer allows more, so that a parsed
// document can be wrapped in a record and still be written.
constexpr std::size_t kMaxReadDepth = 1000;
constexpr std::size_t kMaxWriteDepth = 2000;

// ---------------------------------------------------------------------------
// Writer

// What a byte below 0x80 needs inside a JSON string: 0 copy as is, otherwise the
// letter of its short escape, or 'u' for a \u00XX escape.
constexpr std::array<char, 128> makeEscapeTable() {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  // Escaped so that the text can be embedded in HTML.
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}
constexpr std::array<char, 128> kEscape = makeEscapeTable();
constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes there
// are not one. Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t validSequence(const unsigned char* s, std::size_t i, std::size_t size) {
  unsigned char b0 = s[i];
  std::size_t left = size - i;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return left >= 2 && (s[i + 1] & 0xC0) == 0x80 ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    unsigned char b1 = s[i + 1];
    unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (b1 < lo || b1 > hi || (s[i + 2] & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    unsigned char b1 = s[i + 1];
    unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (b1 < lo || b1 > hi || (s[i + 2] & 0xC0) != 0x80 || (s[i + 3] & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

void appendString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  out.reserve(out.size() + size + 2);
  out += '"';
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  while (i < size) {
    unsigned char b = s[i];
    if (b < 0x80) {
      char e = kEscape[b];
      if (e == 0) {
        ++i;
        continue;
      }
      out.append(text.data() + start, i - start);
      out += '\\';
      if (e == 'u') {
        out += "u00";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      } else {
        out += e;
      }
      start = ++i;
      continue;
    }
    std::size_t n = validSequence(s, i, size);
    if (n == 0) {
      out.append(text.data() + start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source; written as escapes.
    if (n == 3 && b == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
      out.append(text.data() + start, i - start);
      out += s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    i += n;
  }
  out.append(text.data() + start, size - start);
  out += '"';
}

errors::Status appendNumber(std::string& out, double v) {
  if (std::isnan(v)) return errors::Fail(errors::New("json: unsupported value: NaN"));
  if (std::isinf(v)) {
    return errors::Fail(
        errors::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  char buf[64];
  double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return errors::Ok();
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char* end = r.ptr;
  // to_chars writes at least two exponent digits ("1e-07"); one is enough.
  char* e = end - 4;
  if (end - buf >= 4 && e[0] == 'e' && e[2] == '0') {
    e[2] = e[3];
    --end;
  }
  out.append(buf, end);
  return errors::Ok();
}

class Writer {
 public:
  Writer(std::string& out, std::string_view prefix, std::string_view indent, bool indented)
      : out_(out), prefix_(prefix), indent_(indent), indented_(indented) {}

  errors::Status Write(const Value& v, std::size_t depth) {
    switch (v.type()) {
      case Value::value_t::null:
        out_ += "null";
        return errors::Ok();
      case Value::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return errors::Ok();
      case Value::value_t::number_integer: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        out_.append(buf, r.ptr);
        return errors::Ok();
      }
      case Value::value_t::number_unsigned: {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
        out_.append(buf, r.ptr);
        return errors::Ok();
      }
      case Value::value_t::number_float:
        return appendNumber(out_, v.get<double>());
      case Value::value_t::string:
        appendString(out_, v.get_ref<const std::string&>());
        return errors::Ok();
      case Value::value_t::object:
        return writeObject(v.get_ref<const Object&>(), depth);
      case Value::value_t::array:
        return writeArray(v.get_ref<const Array&>(), depth);
      case Value::value_t::binary:
        return errors::Fail(errors::New("json: unsupported type: binary"));
      case Value::value_t::discarded:
        break;
    }
    return errors::Fail(errors::New("json: unsupported value: discarded"));
  }

 private:
  void newline(std::size_t depth) {
    out_ += '\n';
    out_ += prefix_;
    for (std::size_t i = 0; i < depth; ++i) out_ += indent_;
  }

  errors::Status checkDepth(std::size_t depth) {
    if (depth >= kMaxWriteDepth) return errors::Fail(errors::New("json: exceeded max depth"));
    return errors::Ok();
  }

  errors::Status writeObject(const Object& object, std::size_t depth) {
    if (auto s = checkDepth(depth); !s) return s;
    if (object.empty()) {
      out_ += "{}";
      return errors::Ok();
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, item] : object) {
      if (!first) out_ += ',';
      first = false;
      if (indented_) newline(depth + 1);
      appendString(out_, key);
      out_ += indented_ ? ": " : ":";
      if (auto s = Write(item, depth + 1); !s) return s;
    }
    if (indented_) newline(depth);
    out_ += '}';
    return errors::Ok();
  }

  errors::Status writeArray(const Array& array, std::size_t depth) {
    if (auto s = checkDepth(depth); !s) return s;
    if (array.empty()) {
      out_ += "[]";
      return errors::Ok();
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : array) {
      if (!first) out_ += ',';
      first = false;
      if (indented_) newline(depth + 1);
      if (auto s = Write(item, depth + 1); !s) return s;
    }
    if (indented_) newline(depth);
    out_ += ']';
    return errors::Ok();
  }

  std::string& out_;
  std::string_view prefix_;
  std::string_view indent_;
  bool indented_;
};

// ---------------------------------------------------------------------------
// Reader

// Builds the value from the parser's events, turning every number into a double.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  // `read_to`, when given, points at the end of what the parser has read so far.
  Builder(Value& root, const char* text, const char* const* read_to)
      : root_(root), text_(text), read_to_(read_to) {}

  bool null() { return add(nullptr) != nullptr; }
  bool boolean(bool b) { return add(b) != nullptr; }
  bool number_integer(number_integer_t v) {
    if (v == 0 && isNegativeZero()) return add(-0.0) != nullptr;
    return add(static_cast<double>(v)) != nullptr;
  }
  bool number_unsigned(number_unsigned_t v) { return add(static_cast<double>(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return add(v) != nullptr; }
  bool string(string_t& s) { return add(std::move(s)) != nullptr; }
  bool binary(binary_t& b) { return add(Value::binary(std::move(b))) != nullptr; }

  bool start_object(std::size_t) { return open(Value::object_t{}); }
  bool key(string_t& k) {
    // operator[] keeps the first member's place; assigning later replaces its
    // value, so the last of duplicate members wins.
    member_ = &stack_.back()->get_ref<Object&>()[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array_t{}); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    error_ = ex.what();
    // The library prefixes its own error id ("[json.exception.parse_error.101] ").
    if (!error_.empty() && error_[0] == '[') {
      if (auto close = error_.find("] "); close != std::string::npos) error_.erase(0, close + 2);
    }
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  template <typename T>
  Value* add(T&& v) {
    if (stack_.empty()) {
      root_ = Value(std::forward<T>(v));
      return &root_;
    }
    Value* top = stack_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<Array&>();
      array.emplace_back(std::forward<T>(v));
      return &array.back();
    }
    *member_ = Value(std::forward<T>(v));
    return member_;
  }

  template <typename T>
  bool open(T&& empty) {
    if (stack_.size() >= kMaxReadDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    stack_.push_back(add(std::forward<T>(empty)));
    return true;
  }

  // The parser has read the zero and at most one character after it.
  bool isNegativeZero() const {
    if (read_to_ == nullptr) return false;
    const char* end = *read_to_;
    if (end > text_ && end[-1] != '0') --end;
    return end - text_ >= 2 && end[-1] == '0' && end[-2] == '-';
  }

  Value& root_;
  const char* text_;
  const char* const* read_to_;
  std::vector<Value*> stack_;
  Value* member_ = nullptr;
  std::string error_;
};

// A char pointer that publishes how far the parser has read, so that the builder
// can look at the text of the number it was just given.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** read_to = nullptr;

  reference operator*() const { return *p; }
  TrackingIterator& operator++() {
    *read_to = ++p;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return p == other.p; }
};

template <typename Iterator>
errors::Status runParser(Iterator first, Iterator last, Builder& builder) {
  bool ok = false;
  try {
    ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("json: %s", e.what()));
  }
  if (!ok) {
    return errors::Fail(errors::Errorf(
        "json: %s", builder.error().empty() ? std::string("invalid input") : builder.error()));
  }
  return errors::Ok();
}

errors::Status parseInto(std::string_view text, Value& out) {
  // The parser reports "-0" as the integer 0; a negative zero is kept only when the
  // text can hold one, which costs a position update per character.
  if (text.find("-0") == std::string_view::npos) {
    Builder builder(out, text.data(), nullptr);
    return runParser(text.data(), text.data() + text.size(), builder);
  }
  const char* read_to = text.data();
  Builder builder(out, text.data(), &read_to);
  return runParser(TrackingIterator{text.data(), &read_to},
                   TrackingIterator{text.data() + text.size(), &read_to}, builder);
}

std::string_view kindName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::array:
      return "array";
    case Value::value_t::string:
      return "string";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_float:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

errors::Result<std::string> FormatNumber(double value) {
  std::string out;
  if (auto s = appendNumber(out, value); !s) return errors::Fail(s.error());
  return out;
}

errors::Status AppendMarshal(std::string& out, const Value& value) {
  try {
    return Writer(out, {}, {}, false).Write(value, 0);
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("json: %s", e.what()));
  }
}

errors::Result<std::string> Marshal(const Value& value) {
  std::string out;
  if (auto s = AppendMarshal(out, value); !s) return errors::Fail(s.error());
  return out;
}

errors::Result<std::string> MarshalIndent(const Value& value, std::string_view prefix,
                                          std::string_view indent) {
  std::string out;
  try {
    if (auto s = Writer(out, prefix, indent, true).Write(value, 0); !s) {
      return errors::Fail(s.error());
    }
  } catch (const std::exception& e) {
    return errors::Fail(errors::Errorf("json: %s", e.what()));
  }
  return out;
}

errors::Result<Value> Unmarshal(std::string_view text) {
  Value out;
  if (auto s = parseInto(text, out); !s) return errors::Fail(s.error());
  return out;
}

errors::Result<Object> UnmarshalObject(std::string_view text) {
  Value out;
  if (auto s = parseInto(text, out); !s) return errors::Fail(s.error());
  if (out.is_null()) return Object{};
  if (!out.is_object()) {
    return errors::Fail(errors::Errorf("json: cannot unmarshal %s into an object", kindName(out)));
  }
  return std::move(out.get_ref<Object&>());
}

errors::Status Encoder::Encode(const Value& value) {
  std::string text;
  errors::Status s =
      indent_.empty() && prefix_.empty() ? AppendMarshal(text, value) : [&]() -> errors::Status {
    auto r = MarshalIndent(value, prefix_, indent_);
    if (!r) return errors::Fail(r.error());
    text = std::move(*r);
    return errors::Ok();
  }();
  if (!s) return s;
  text += '\n';
  out_.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out_) return errors::Fail(errors::New("json: write error"));
  return errors::Ok();
}

// Reads the bytes of exactly one value from the stream and parses them. The end
// of a value is found by tracking strings and nesting, so the stream is never
// read past it (the next value stays in the stream).
errors::Result<Value> Decoder::Decode() {
  std::streambuf* buf = in_.rdbuf();
  if (buf == nullptr) return errors::Fail(errors::New("EOF"));
  using Traits = std::char_traits<char>;
  const int eof = Traits::eof();

  int c = buf->sgetc();
  while (c != eof && isSpace(c)) c = buf->snextc();
  if (c == eof) {
    in_.setstate(std::ios::eofbit);
    return errors::Fail(errors::New("EOF"));
  }

  std::string text;
  if (c == '{' || c == '[' || c == '"') {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    while (c != eof) {
      text += static_cast<char>(c);
      if (in_string) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          in_string = false;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth > 0) --depth;
      }
      buf->sbumpc();
      if (!in_string && depth == 0) break;
      c = buf->sgetc();
    }
    if (c == eof) in_.setstate(std::ios::eofbit);
  } else {
    // A literal or a number: up to the next white space or structural character.
    while (c != eof && !isSpace(c) && c != '{' && c != '}' && c != '[' && c != ']' && c != ',' &&
           c != '"' && c != ':') {
      text += static_cast<char>(c);
      c = buf->snextc();
    }
    if (c == eof) in_.setstate(std::ios::eofbit);
    if (text.empty()) {
      // A stray structural character: consume it so the caller is not stuck on it.
      text += static_cast<char>(c);
      buf->sbumpc();
    }
  }
  return Unmarshal(text);
}

bool Decoder::More() {
  std::streambuf* buf = in_.rdbuf();
  if (buf == nullptr) return false;
  int c = buf->sgetc();
  while (c != std::char_traits<char>::eof() && isSpace(c)) c = buf->snextc();
  return c != std::char_traits<char>::eof();
}

}  // namespace fennick::json
