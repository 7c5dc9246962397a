// The service's JSON codec, reader and writer both our own. Reading is one pass
// straight into the value type with every number decoded as a double; writing
// has a fixed form: object members in byte order, compact, "<", ">", "&", U+2028 and U+2029 escaped
// as \uXXXX, invalid UTF-8 replaced by U+FFFD, and numbers as the shortest decimal that reads back
// as the same double. NaN and infinities are an encoding error.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::json {

// Compact JSON text of `value`. Errors for NaN, infinities, binary values and
// nesting deeper than 2000 levels.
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
