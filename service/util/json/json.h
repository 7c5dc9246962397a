// The service's JSON codec, reader and writer both our own. Reading is one pass
// straight into the value type with every number decoded as a double; writing
// has a fixed form: object members in byte order, compact, "<", ">", "&", U+2028 and U+2029 escaped
// as \uXXXX, invalid UTF-8 replaced by U+FFFD, and numbers as the shortest decimal that reads back
// as the same double. NaN and infinities are an encoding error.
#pragma once

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::json {

// Compact JSON text of `value`. Errors for NaN, infinities, binary values (but
// RawJSON) and nesting deeper than 2000 levels.
errors::Result<std::string> Marshal(const Value& value);

// The length of Marshal(value), counted without building the text. Counting
// stops soon after the count passes `limit`; any result above `limit` then only
// says that the text would be longer than `limit`.
std::size_t EncodedSize(const Value& value, std::size_t limit);

// Appends the compact JSON text of `value` to `out`; on error `out` may hold a part.
errors::Status AppendMarshal(std::string& out, const Value& value);

// Indented JSON text: each nested line starts with `prefix` and one `indent` per
// level; empty objects and arrays stay "{}" and "[]".
errors::Result<std::string> MarshalIndent(const Value& value, std::string_view prefix,
                                          std::string_view indent);

// Parses one JSON document (surrounding white space allowed). Every number becomes
// a double ("-0" stays a negative zero; integers beyond 2^53 are rounded);
// duplicate members: the last wins. Malformed text, invalid UTF-8 and nesting
// deeper than 1000 levels are errors ("json: ..."), never a crash.
errors::Result<Value> Unmarshal(std::string_view text);

// Checks that `text` is one JSON document as Unmarshal reads it, with the same
// errors, without building the value.
errors::Status Validate(std::string_view text);

// A member of an object text written by Canonicalize: its name and where its
// value's text lies in the written text.
struct MemberSpan {
  std::string name;
  std::size_t offset = 0;
  std::size_t size = 0;
};

// Writes Marshal(Unmarshal(text)) to `out` (replacing what it held) without
// building the value, with the same errors as Unmarshal (`out` then holds a
// part). When the document is an object and `members` is not null, `members`
// receives its members in the order written (byte order of their names, one per
// name), each with where its value's text lies in `out`.
errors::Status Canonicalize(std::string_view text, std::string& out,
                            std::vector<MemberSpan>* members = nullptr);

// A value that stands for JSON text already in this codec's form (as
// Canonicalize writes it), which the writer copies as it is instead of writing a
// value: a document can then be placed in another one without being decoded.
// The text is not checked here; it must be such a text. In every other respect
// the value is a binary value (Unmarshal never makes one).
Value RawJSON(std::string_view text);
bool IsRawJSON(const Value& value);

// Parses a JSON text into a map: the literal null gives an empty object without
// error; anything but an object or null is an error.
errors::Result<Object> UnmarshalObject(std::string_view text);

// Shortest decimal text of a double as the writer prints it (1 -> "1",
// 1e21 -> "1e+21", 1e-7 -> "1e-7"). Errors for NaN and infinities.
errors::Result<std::string> FormatNumber(double value);

// Writes values one per line to a stream (each followed by "\n").
class Encoder {
 public:
  explicit Encoder(std::ostream& out) : out_(out) {}
  void SetIndent(std::string prefix, std::string indent) {
    prefix_ = std::move(prefix);
    indent_ = std::move(indent);
  }
  errors::Status Encode(const Value& value);

 private:
  std::ostream& out_;
  std::string prefix_;
  std::string indent_;
};

// Reads consecutive JSON documents from a stream.
class Decoder {
 public:
  explicit Decoder(std::istream& in) : in_(in) {}
  // The next value; the error text "EOF" when only white space is left.
  errors::Result<Value> Decode();
  // Whether anything but white space is left in the stream.
  bool More();

 private:
  std::istream& in_;
};

inline Encoder NewEncoder(std::ostream& out) { return Encoder(out); }
inline Decoder NewDecoder(std::istream& in) { return Decoder(in); }

}  // namespace fennick::json
