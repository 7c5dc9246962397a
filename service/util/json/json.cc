#include "service/util/json/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/util/json/type_name.h"
#include "service/util/utf8/utf8.h"

namespace fennick::json {
namespace {

// Nesting limits. Code that walks values recursively (this writer, the value's
// copy and comparison) must not exhaust a thread's stack on a hostile text, so the
// reader refuses deeper documents. The writer allows more, so that a parsed
// document can be wrapped in a record and still be written.
constexpr std::size_t kMaxReadDepth = 1000;
constexpr std::size_t kMaxWriteDepth = 2000;

// Buffers that a thread keeps between texts are given back once a rare large
// text has grown them past this.
constexpr std::size_t kMaxKeptBuffer = 256 * 1024;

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

// Stands in for the output text where only its length is wanted: counts what
// the writer appends, and reports when the count has passed `limit` so that the
// writer can stop early.
struct ByteCounter {
  std::size_t count = 0;
  std::size_t limit = 0;

  std::size_t size() const { return count; }
  void reserve(std::size_t) {}
  void append(const char*, std::size_t n) { count += n; }
  void append(const char* first, const char* last) {
    count += static_cast<std::size_t>(last - first);
  }
  ByteCounter& operator+=(char) {
    ++count;
    return *this;
  }
  ByteCounter& operator+=(std::string_view text) {
    count += text.size();
    return *this;
  }
};

bool pastLimit(const std::string&) { return false; }
bool pastLimit(const ByteCounter& counter) { return counter.count > counter.limit; }

template <typename Out>
void appendString(Out& out, std::string_view text) {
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
    std::size_t n = utf8::ValidLength(text, i);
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

template <typename Out>
errors::Status appendNumber(Out& out, double v) {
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

template <typename Out>
class Writer {
 public:
  Writer(Out& out, std::string_view prefix, std::string_view indent, bool indented)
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
        if (IsRawJSON(v)) {
          const auto& bytes = v.get_binary();
          out_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
          return errors::Ok();
        }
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

  static errors::Status stopped() { return errors::Fail(errors::New("json: size limit passed")); }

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
      if (pastLimit(out_)) return stopped();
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
      if (pastLimit(out_)) return stopped();
      if (!first) out_ += ',';
      first = false;
      if (indented_) newline(depth + 1);
      if (auto s = Write(item, depth + 1); !s) return s;
    }
    if (indented_) newline(depth);
    out_ += ']';
    return errors::Ok();
  }

  Out& out_;
  std::string_view prefix_;
  std::string_view indent_;
  bool indented_;
};

// ---------------------------------------------------------------------------
// Reader

// Stands in for a string's decoded text where the text is only checked.
struct NullText {
  void clear() {}
  void append(const char*, const char*) {}
  NullText& operator+=(char) { return *this; }
};

// Canonical writing: one member of an object being written. Offsets into the
// names and the output text, which may grow (and move) while nested values
// are read.
struct CanonicalEntry {
  std::size_t name_offset;  // in the text read when in_text, else in the decoded names
  std::size_t name_size;
  std::uint64_t prefix;  // the name's first eight bytes, big-endian, zeros after its end
  bool in_text;          // a name without escapes, read where the text has it
  std::size_t begin;     // the member's text: "name":value
  std::size_t value;     // its value's text
  std::size_t end;
};

// The first eight bytes of `name`, big-endian, zeros after its end. Eight
// bytes are read from name.data() when `readable` (the end of the memory that
// may be read there) allows, however short the name.
std::uint64_t namePrefix(std::string_view name, const char* readable) {
  const std::size_t size = name.size();
  if (size == 0) return 0;
  if (size >= 8 || readable - name.data() >= 8) {
    std::uint64_t bytes;
    std::memcpy(&bytes, name.data(), sizeof bytes);
    if constexpr (std::endian::native == std::endian::little) bytes = std::byteswap(bytes);
    return size >= 8 ? bytes : bytes & ~(~std::uint64_t{0} >> (8 * size));
  }
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix <<= 8;
    if (i < size) prefix |= static_cast<unsigned char>(name[i]);
  }
  return prefix;
}

// The canonical text as it is written: bytes go straight into the string's
// buffer, which is grown ahead of need, and the string is cut to the text's
// length when writing ends. Appending a byte is a comparison and a store, where
// std::string's own appends are calls into the library.
class TextOut {
 public:
  explicit TextOut(std::string& text) : text_(text) {
    size_ = text_.size();
    text_.resize(std::max<std::size_t>(text_.capacity(), size_ + 64));
    data_ = text_.data();
    capacity_ = text_.size();
  }
  ~TextOut() { text_.resize(size_); }
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  std::size_t size() const { return size_; }
  const char* data() const { return data_; }
  void reserve(std::size_t size) {
    if (size > capacity_) grow(size);
  }
  [[gnu::always_inline]] void push_back(char c) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = c;
  }
  TextOut& operator+=(char c) {
    push_back(c);
    return *this;
  }
  [[gnu::always_inline]] void append(const char* from, std::size_t n) {
    if (n > capacity_ - size_) grow(size_ + n);
    char* to = data_ + size_;
    // Names and short values are most of what is appended: copied here with
    // two overlapping moves rather than a call to memcpy.
    if (n >= 8 && n <= 16) {
      copyWord<8>(to, from);
      copyWord<8>(to + n - 8, from + n - 8);
    } else if (n >= 4 && n < 8) {
      copyWord<4>(to, from);
      copyWord<4>(to + n - 4, from + n - 4);
    } else {
      std::memcpy(to, from, n);
    }
    size_ += n;
  }
  void append(const char* first, const char* last) {
    append(first, static_cast<std::size_t>(last - first));
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  TextOut& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  // Cuts the text back to `size` bytes (never longer than it is).
  void truncate(std::size_t size) { size_ = size; }

 private:
  template <std::size_t kBytes>
  static void copyWord(char* to, const char* from) {
    char word[kBytes];
    std::memcpy(word, from, kBytes);
    std::memcpy(to, word, kBytes);
  }
  [[gnu::noinline]] void grow(std::size_t need) {
    text_.resize(std::max(need, 2 * capacity_));
    data_ = text_.data();
    capacity_ = text_.size();
  }

  std::string& text_;
  char* data_;
  std::size_t size_;
  std::size_t capacity_;
};

// Scanning strings eight bytes at a time. Each byte of the mask has its high
// bit set where the byte of `word` is special; the lowest such byte is exact
// (a borrow can only mark bytes above a byte that is marked already).
constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighBits = 0x8080808080808080;
constexpr std::uint64_t bytesBelow(std::uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighBits;
}
constexpr std::uint64_t bytesEqual(std::uint64_t word, unsigned char c) {
  return bytesBelow(word ^ (kOnes * c), 1);
}
// Quotes, backslashes, control characters and bytes of non-ASCII characters:
// where a string's run of bytes copied as they are ends.
constexpr std::uint64_t stringStops(std::uint64_t word) {
  return bytesEqual(word, '"') | bytesEqual(word, '\\') | bytesBelow(word, 0x20) |
         (word & kHighBits);
}
// The same and the characters the writer escapes besides (<, >, &).
constexpr std::uint64_t writerStops(std::uint64_t word) {
  return stringStops(word) | bytesEqual(word, '<') | bytesEqual(word, '>') | bytesEqual(word, '&');
}
static_assert(stringStops(0x6867666564636261) == 0);  // "abcdefgh"
static_assert(std::countr_zero(stringStops(0x2266666564636261)) / 8 == 7);
static_assert(std::countr_zero(writerStops(0x6868683c22636261)) / 8 == 3);

// Eight bytes of `p` with the first in the lowest byte.
inline std::uint64_t loadWord(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return std::endian::native == std::endian::little ? word : std::byteswap(word);
}

// The first byte from `p` on (before `end`) that `stops` marks, or `end`.
template <std::uint64_t (*kStops)(std::uint64_t)>
const char* skipPlain(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    if (const std::uint64_t marked = kStops(loadWord(p)); marked != 0) {
      return p + std::countr_zero(marked) / 8;
    }
  }
  if (p == end) return end;
  // The last bytes, padded with a letter that no mask marks.
  char tail[8];
  std::memset(tail, 'a', sizeof tail);
  std::memcpy(tail, p, static_cast<std::size_t>(end - p));
  const std::uint64_t marked = kStops(loadWord(tail));
  return marked != 0 ? p + std::countr_zero(marked) / 8 : end;
}

// Canonical writing: the buffers of the objects being read, kept by the thread
// between texts so that a text costs no allocation for them once they have
// grown.
struct CanonicalScratch {
  std::string text;                     // a string value's decoded text
  std::vector<CanonicalEntry> entries;  // the members of the objects being read, outermost first
  std::string names;                    // their names written with escapes, decoded
  std::string moved;                    // an object's members while they are put in order

  void Clear() {
    text.clear();
    entries.clear();
    names.clear();
    moved.clear();
  }
};

// What a Reader does with the text it reads.
enum class Mode {
  kBuild,      // builds the value
  kCheck,      // only checks the text
  kCanonical,  // writes the text the writer would write for the value
};

// A recursive-descent reader straight into the value type: one pass over the
// text, strings copied in runs between escapes, numbers converted with
// from_chars, members inserted at the end of their map when the text lists them
// in order (as this codec writes them). Every number becomes a double; "-0"
// keeps its sign. Errors name the byte offset and what was expected, never the
// text itself (which may hold a secret). The other modes make the same checks
// with the same errors and build nothing: kCheck stops there, kCanonical writes
// each value as the writer writes it as soon as it is read (an object's members
// are put in byte order of their names, and a later duplicate replaces the
// earlier one, once the object ends).
template <Mode kMode>
class Reader {
  static constexpr bool kBuild = kMode == Mode::kBuild;
  static constexpr bool kCanonical = kMode == Mode::kCanonical;

 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // For kCanonical: the text goes to `out`, and the members of a top-level
  // object to `members` when it is not null.
  Reader(std::string_view text, TextOut& out, std::vector<MemberSpan>* members,
         CanonicalScratch& scratch)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        canonical_(&out),
        top_members_(members),
        scratch_(&scratch.text),
        entries_(&scratch.entries),
        names_(&scratch.names),
        moved_(&scratch.moved) {}

  errors::Status Read(Value& out) {
    // A UTF-8 byte order mark before the value is skipped.
    if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
    skipSpace();
    if (!value(out, 0)) return failure();
    skipSpace();
    if (p_ != end_) {
      fail("invalid character after the value");
      return failure();
    }
    return errors::Ok();
  }

 private:
  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }

  bool fail(std::string_view what) {
    if (error_.empty()) {
      error_ = p_ == end_ ? "unexpected end of input" : std::string(what);
      offset_ = static_cast<std::size_t>(p_ - begin_);
    }
    return false;
  }
  errors::Status failure() const {
    return errors::Fail(
        errors::New("json: syntax error at offset " + std::to_string(offset_) + ": " + error_));
  }

  bool value(Value& out, std::size_t depth) {
    if (p_ == end_) return fail("expected a value");
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        if constexpr (kBuild) {
          std::string text;
          if (!string(text)) return false;
          out = std::move(text);
          return true;
        } else if constexpr (kCanonical) {
          if (const auto plain = plainString()) {
            canonical_->push_back('"');
            canonical_->append(*plain);
            canonical_->push_back('"');
            return true;
          }
          scratch_->clear();
          if (!string(*scratch_)) return false;
          appendString(*canonical_, *scratch_);
          return true;
        } else {
          NullText text;
          return string(text);
        }
      }
      case 't':
        return literal("true", Value(true), out);
      case 'f':
        return literal("false", Value(false), out);
      case 'n':
        return literal("null", Value(nullptr), out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, Value parsed, Value& out) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return fail("invalid literal");
    }
    p_ += word.size();
    if constexpr (kBuild) out = std::move(parsed);
    if constexpr (kCanonical) canonical_->append(word);
    return true;
  }

  bool object(Value& out, std::size_t depth) {
    if (depth > kMaxReadDepth) return fail("exceeded max depth");
    ++p_;  // '{'
    if constexpr (kBuild) out = Value::object();
    skipSpace();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      if constexpr (kCanonical) {
        canonical_->append("{}");
        if (depth == 1 && top_members_ != nullptr) top_members_->clear();
      }
      return true;
    }
    // kCanonical: this object's members are (*entries_)[first_entry...], their
    // names names_[names_base...], their text canonical_[region...].
    [[maybe_unused]] std::size_t first_entry = 0;
    [[maybe_unused]] std::size_t names_base = 0;
    [[maybe_unused]] std::size_t region = 0;
    [[maybe_unused]] bool in_order = true;
    if constexpr (kCanonical) {
      first_entry = entries_->size();
      names_base = names_->size();
      canonical_->push_back('{');
      region = canonical_->size();
    }
    std::conditional_t<kMode == Mode::kCheck, NullText, std::string> key;
    for (;;) {
      if (p_ == end_ || *p_ != '"') return fail("expected a member name");
      [[maybe_unused]] bool plain_key = false;
      [[maybe_unused]] std::string_view plain_name;
      if constexpr (kCanonical) {
        if (const auto plain = plainString()) {
          plain_name = *plain;
          plain_key = true;
        }
      }
      if (!plain_key) {
        key.clear();
        if (!string(key)) return false;
      }
      skipSpace();
      if (p_ == end_ || *p_ != ':') return fail("expected ':' after a member name");
      ++p_;
      skipSpace();
      if constexpr (kBuild) {
        // Placed at the end with one comparison when the members come in order;
        // a later duplicate finds the earlier member, whose value it replaces.
        Object& members = out.template get_ref<Object&>();
        auto slot = members.emplace_hint(members.end(), std::move(key), nullptr);
        if (!value(slot->second, depth)) return false;
      } else if constexpr (kCanonical) {
        const std::string_view name = plain_key ? plain_name : std::string_view(key);
        CanonicalEntry entry{
            plain_key ? static_cast<std::size_t>(name.data() - begin_) : names_->size(),
            name.size(),
            namePrefix(name, plain_key ? end_ : name.data() + name.size()),
            plain_key,
            0,
            0,
            0};
        if (entries_->size() > first_entry) {
          if (compareNames(entries_->back(), entry, name) >= 0) in_order = false;
          canonical_->push_back(',');
        }
        if (!plain_key) *names_ += key;
        entry.begin = canonical_->size();
        if (plain_key) {
          canonical_->append(name.data() - 1, name.size() + 2);  // with its quotes
          canonical_->push_back(':');
        } else {
          appendString(*canonical_, key);
          canonical_->push_back(':');
        }
        entry.value = canonical_->size();
        if (!value(out, depth)) return false;
        entry.end = canonical_->size();
        entries_->push_back(entry);
      } else {
        if (!value(out, depth)) return false;
      }
      skipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (p_ != end_ && *p_ == '}') {
        ++p_;
        if constexpr (kCanonical) endObject(first_entry, names_base, region, in_order, depth);
        return true;
      }
      return fail("expected ',' or '}' after a member");
    }
  }

  std::string_view nameOf(const CanonicalEntry& entry) const {
    const std::string_view names =
        entry.in_text ? std::string_view(begin_, static_cast<std::size_t>(end_ - begin_))
                      : std::string_view(*names_);
    return names.substr(entry.name_offset, entry.name_size);
  }

  // Byte order of two members' names (<0, 0, >0), mostly told by their first
  // eight bytes; `b_name` is b's name where it is not in names_ yet.
  int compareNames(const CanonicalEntry& a, const CanonicalEntry& b,
                   std::string_view b_name = {}) const {
    if (a.prefix != b.prefix) return a.prefix < b.prefix ? -1 : 1;
    if (a.name_size > 8 && b.name_size > 8) {
      const std::string_view a_rest = nameOf(a).substr(8);
      const std::string_view b_rest = (b_name.empty() ? nameOf(b) : b_name).substr(8);
      return a_rest.compare(b_rest);
    }
    // Equal first bytes, and one name ends within them: the shorter comes first.
    return a.name_size < b.name_size ? -1 : (a.name_size > b.name_size ? 1 : 0);
  }

  // Puts the members of the object that ends now in byte order of their names,
  // a later duplicate in place of the earlier one (as the value's map holds
  // them), unless the text listed them so already.
  void endObject(std::size_t first_entry, std::size_t names_base, std::size_t region, bool in_order,
                 std::size_t depth) {
    TextOut& out = *canonical_;
    if (!in_order) {
      const auto first = entries_->begin() + static_cast<std::ptrdiff_t>(first_entry);
      const auto before = [this](const CanonicalEntry& a, const CanonicalEntry& b) {
        return compareNames(a, b) < 0;
      };
      // Insertion sort (stable, without a buffer) while it stays cheap: texts
      // tend to list members nearly in order. Past a number of moves linear in
      // the members, a merge sort finishes the job; the part sorted so far keeps
      // equal names in their order, so the whole stays stable.
      const std::size_t count = entries_->size() - first_entry;
      std::size_t moves_left = 4 * count + 64;
      auto it = first + 1;
      for (; it != entries_->end() && moves_left > 0; ++it) {
        const CanonicalEntry entry = *it;
        auto hole = it;
        for (; hole != first && moves_left > 0 && before(entry, *(hole - 1));
             --hole, --moves_left) {
          *hole = *(hole - 1);
        }
        *hole = entry;
      }
      if (it != entries_->end() || moves_left == 0)
        std::stable_sort(first, entries_->end(), before);
      moved_->assign(out.data() + region, out.size() - region);
      out.truncate(region);
      std::size_t kept = first_entry;
      for (std::size_t i = first_entry; i < entries_->size(); ++i) {
        if (i + 1 < entries_->size() && compareNames((*entries_)[i + 1], (*entries_)[i]) == 0) {
          continue;
        }
        CanonicalEntry entry = (*entries_)[i];
        if (kept > first_entry) out.push_back(',');
        const std::size_t begin = out.size();
        out.append(moved_->data() + (entry.begin - region), entry.end - entry.begin);
        entry.value = begin + (entry.value - entry.begin);
        entry.end = out.size();
        entry.begin = begin;
        (*entries_)[kept++] = entry;
      }
      entries_->resize(kept);
    }
    if (depth == 1 && top_members_ != nullptr) {
      top_members_->clear();
      for (std::size_t i = first_entry; i < entries_->size(); ++i) {
        const CanonicalEntry& entry = (*entries_)[i];
        top_members_->push_back({std::string(nameOf(entry)), entry.value, entry.end - entry.value});
      }
    }
    entries_->resize(first_entry);
    names_->resize(names_base);
    out.push_back('}');
  }

  bool array(Value& out, std::size_t depth) {
    if (depth > kMaxReadDepth) return fail("exceeded max depth");
    ++p_;  // '['
    if constexpr (kBuild) out = Value::array();
    if constexpr (kCanonical) canonical_->push_back('[');
    skipSpace();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      if constexpr (kCanonical) canonical_->push_back(']');
      return true;
    }
    for (bool first = true;; first = false) {
      if constexpr (kBuild) {
        if (!value(out.template get_ref<Array&>().emplace_back(), depth)) return false;
      } else {
        if constexpr (kCanonical) {
          if (!first) canonical_->push_back(',');
        }
        if (!value(out, depth)) return false;
      }
      skipSpace();
      if (p_ != end_ && *p_ == ',') {
        ++p_;
        skipSpace();
        continue;
      }
      if (p_ != end_ && *p_ == ']') {
        ++p_;
        if constexpr (kCanonical) canonical_->push_back(']');
        return true;
      }
      return fail("expected ',' or ']' after an element");
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(Value& out) {
    const char* start = p_;
    auto digits = [this] {
      const char* from = p_;
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      return p_ != from;
    };
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_) return fail("expected a digit");
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ < '1' || *p_ > '9') {
      return fail(p_ == start ? "expected a value" : "expected a digit");
    } else {
      digits();
    }
    [[maybe_unused]] const char* point = nullptr;     // the decimal point
    [[maybe_unused]] const char* exponent = nullptr;  // the 'e' or 'E'
    if (p_ != end_ && *p_ == '.') {
      point = p_;
      ++p_;
      if (!digits()) return fail("expected a digit after the decimal point");
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = p_;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return fail("expected a digit in the exponent");
    }
    if constexpr (kCanonical) {
      if (exponent == nullptr && appendShortDecimal(start, point, p_)) return true;
    }
    double parsed = 0;
    const auto [end, ec] = std::from_chars(start, p_, parsed);
    if (ec == std::errc::result_out_of_range) {
      // Too small a magnitude reads as the nearest representable value (zero or
      // a subnormal); too large is an error, as there is no such double.
      const std::string copy(start, p_);
      errno = 0;
      parsed = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(parsed)) {
        p_ = start;
        return fail("number out of range");
      }
    } else if (ec != std::errc() || end != p_) {
      p_ = start;
      return fail("invalid number");
    }
    if constexpr (kBuild) out = parsed;
    // Every double read here is finite, which the writer always writes.
    if constexpr (kCanonical) (void)appendNumber(*canonical_, parsed);
    return true;
  }

  // kCanonical: writes the number text [start, end) (no exponent; `point` at
  // its decimal point, or null) as the writer writes the double it reads as,
  // when that can be told from the digits: a decimal of at most 15 significant
  // digits reads as the one double that prints back as those digits, and no
  // shorter decimal reads as that double, so the writer prints the text without
  // the fraction's trailing zeros (and without a point left alone). Below 1e-6
  // the writer uses an exponent instead; such numbers, and longer ones, are left
  // to the general path (false).
  bool appendShortDecimal(const char* start, const char* point, const char* end) {
    const char* fraction_end = end;
    if (point != nullptr) {
      while (fraction_end[-1] == '0') --fraction_end;  // stops at the point
    }
    const char* digits_begin = *start == '-' ? start + 1 : start;
    const char* integer_end = point != nullptr ? point : end;
    std::size_t significant = 0;
    if (*digits_begin != '0') {
      significant = static_cast<std::size_t>(integer_end - digits_begin);
      if (point != nullptr && fraction_end > point + 1) {
        significant += static_cast<std::size_t>(fraction_end - point - 1);
      }
    } else if (point != nullptr && fraction_end > point + 1) {
      // 0.000ddd: the first nonzero digit must be among the first six.
      const char* first = point + 1;
      while (*first == '0') ++first;
      if (first - point > 6) return false;
      significant = static_cast<std::size_t>(fraction_end - first);
    }
    if (significant > 15) return false;
    if (point != nullptr && fraction_end == point + 1) fraction_end = point;  // "2.0" -> "2"
    canonical_->append(start, fraction_end);
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u"; -1 when they are not.
  int hex4() {
    if (end_ - p_ < 4) return -1;
    int code = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hexValue(p_[i]);
      if (digit < 0) return -1;
      code = code * 16 + digit;
    }
    p_ += 4;
    return code;
  }

  // kCanonical: when the string at p_ holds no escape and nothing that the
  // writer escapes or replaces, its text between the quotes, and p_ moves past
  // it; else none, and p_ stays.
  std::optional<std::string_view> plainString() {
    const char* q = p_ + 1;
    while (q != end_) {
      q = skipPlain<writerStops>(q, end_);
      if (q == end_) break;
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') {
        const std::string_view text(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
        p_ = q + 1;
        return text;
      }
      if (c < 0x80) return std::nullopt;  // an escape, a control or <>&
      const std::size_t length = utf8::ValidLength(std::string_view(q, end_ - q), 0);
      if (length == 0) return std::nullopt;
      if (length == 3 && c == 0xE2 && static_cast<unsigned char>(q[1]) == 0x80 &&
          (static_cast<unsigned char>(q[2]) == 0xA8 || static_cast<unsigned char>(q[2]) == 0xA9)) {
        return std::nullopt;  // U+2028 and U+2029, which the writer escapes
      }
      q += length;
    }
    return std::nullopt;
  }

  template <typename Text>
  bool string(Text& out) {
    ++p_;  // '"'
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        p_ = skipPlain<stringStops>(p_, end_);
        if (p_ == end_) break;
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x80) break;  // a quote, an escape or a control character
        const std::size_t length = utf8::ValidLength(std::string_view(p_, end_ - p_), 0);
        if (length == 0) {
          out.append(run, p_);
          return fail("invalid UTF-8 in a string");
        }
        p_ += length;
      }
      out.append(run, p_);
      if (p_ == end_) return fail("unterminated string");
      const char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c != '\\') return fail("control character in a string");
      ++p_;
      if (p_ == end_) return fail("unterminated string");
      switch (*p_++) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int code = hex4();
          if (code < 0) return fail("expected four hex digits after \\u");
          if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone low surrogate in \\u escape");
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
              return fail("high surrogate not followed by a low one");
            }
            p_ += 2;
            const int low = hex4();
            if (low < 0xDC00 || low > 0xDFFF)
              return fail("high surrogate not followed by a low one");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          if constexpr (!std::is_same_v<Text, NullText>) {
            utf8::AppendRune(out, static_cast<char32_t>(code));
          }
          break;
        }
        default:
          --p_;
          return fail("invalid escape in a string");
      }
    }
  }

  const char* const begin_;
  const char* p_;
  const char* const end_;
  std::string error_;
  std::size_t offset_ = 0;

  // kCanonical only.
  TextOut* canonical_ = nullptr;
  std::vector<MemberSpan>* top_members_ = nullptr;
  std::string* scratch_ = nullptr;
  std::vector<CanonicalEntry>* entries_ = nullptr;
  std::string* names_ = nullptr;
  std::string* moved_ = nullptr;
};

errors::Status parseInto(std::string_view text, Value& out) {
  try {
    return Reader<Mode::kBuild>(text).Read(out);
  } catch (const std::exception& e) {
    // Only allocation can throw here.
    return errors::Fail(errors::New(std::string("json: ") + e.what()));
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
    return Writer<std::string>(out, {}, {}, false).Write(value, 0);
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(std::string("json: ") + e.what()));
  }
}

std::size_t EncodedSize(const Value& value, std::size_t limit) {
  ByteCounter counter{0, limit};
  try {
    // A value that cannot be encoded counts what was written before the error.
    (void)Writer<ByteCounter>(counter, {}, {}, false).Write(value, 0);
  } catch (const std::exception&) {
  }
  return counter.count;
}

errors::Result<std::string> Marshal(const Value& value) {
  // The text is written into a buffer that the thread keeps between calls, so
  // that a text of kilobytes (a job's record) does not grow a new string step by
  // step on every call; the result is one copy of the exact size. A buffer grown
  // past kMaxKeptBuffer by a rare large text is given back.
  thread_local std::string buffer;
  buffer.clear();
  const errors::Status written = AppendMarshal(buffer, value);
  std::string out = written ? std::string(buffer) : std::string();
  if (buffer.capacity() > kMaxKeptBuffer) std::string().swap(buffer);
  if (!written) return errors::Fail(written.error());
  return out;
}

errors::Result<std::string> MarshalIndent(const Value& value, std::string_view prefix,
                                          std::string_view indent) {
  std::string out;
  try {
    if (auto s = Writer<std::string>(out, prefix, indent, true).Write(value, 0); !s) {
      return errors::Fail(s.error());
    }
  } catch (const std::exception& e) {
    return errors::Fail(errors::New(std::string("json: ") + e.what()));
  }
  return out;
}

errors::Result<Value> Unmarshal(std::string_view text) {
  Value out;
  if (auto s = parseInto(text, out); !s) return errors::Fail(s.error());
  return out;
}

errors::Status Validate(std::string_view text) {
  Value unused;
  try {
    return Reader<Mode::kCheck>(text).Read(unused);
  } catch (const std::exception& e) {
    // Only allocation (of the error text) can throw here.
    return errors::Fail(errors::New(std::string("json: ") + e.what()));
  }
}

errors::Status Canonicalize(std::string_view text, std::string& out,
                            std::vector<MemberSpan>* members) {
  out.clear();
  // Compact text of a compact input is as long; white space makes it shorter.
  out.reserve(text.size());
  if (members != nullptr) members->clear();
  thread_local CanonicalScratch scratch;
  scratch.Clear();
  Value unused;
  errors::Status read;
  try {
    TextOut written(out);
    read = Reader<Mode::kCanonical>(text, written, members, scratch).Read(unused);
  } catch (const std::exception& e) {
    read = errors::Fail(errors::New(std::string("json: ") + e.what()));
  }
  if (scratch.text.capacity() + scratch.names.capacity() + scratch.moved.capacity() +
          scratch.entries.capacity() * sizeof(CanonicalEntry) >
      kMaxKeptBuffer) {
    scratch = CanonicalScratch();
  }
  return read;
}

namespace {
// Marks a binary value as RawJSON text (a subtype no binary format assigns).
constexpr std::uint64_t kRawJSONSubtype = 0x6a736f6e;  // "json"
}  // namespace

Value RawJSON(std::string_view text) {
  std::vector<std::uint8_t> bytes(text.size());
  if (!text.empty()) std::memcpy(bytes.data(), text.data(), text.size());
  return Value::binary(std::move(bytes), kRawJSONSubtype);
}

bool IsRawJSON(const Value& value) {
  return value.is_binary() && value.get_binary().has_subtype() &&
         value.get_binary().subtype() == kRawJSONSubtype;
}

errors::Result<Object> UnmarshalObject(std::string_view text) {
  Value out;
  if (auto s = parseInto(text, out); !s) return errors::Fail(s.error());
  if (out.is_null()) return Object{};
  if (!out.is_object()) {
    return errors::Fail(errors::New("json: cannot unmarshal " +
                                    std::string(TypeName(out, TypeWords::kUnmarshal)) +
                                    " into an object"));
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
