// Path queries into JSON documents.
//
// A path is a list of member names separated by ".". A "\" makes the next
// character part of the name (so "a\.b" names the member "a.b"). An unescaped
// "*" matches any run of characters and "?" any one character; a name with
// wildcards selects the first matching member in the object's order (byte order
// of the keys). Matching a name takes time linear in the name and the pattern;
// a "?" part longer than 64 characters after a "*" (which would have to be tried
// at every position of every name) makes the pattern match nothing. In an array, a name made of
// decimal digits selects that element.
// "#" at the start of a name is an ordinary character, so "#project" and
// "#$user" are plain member names. The empty path matches nothing.
#pragma once

#include <string>
#include <string_view>

#include "service/util/json/value.h"

namespace fennick::jsonpath {

enum class Kind { kNull, kFalse, kNumber, kString, kTrue, kJSON };

// What a query found. `raw` is the JSON text of the value as the service's
// codec writes it (empty when nothing was found), `str` the decoded content of
// a string and `num` the value of a number.
struct Result {
  Kind kind = Kind::kNull;
  std::string raw;
  std::string str;
  double num = 0;

  // True when a value was found, including a null one.
  bool Exists() const { return kind != Kind::kNull || !raw.empty(); }

  // The text form: "" for null or nothing, "false"/"true", a string's content,
  // an object's or array's raw text, and for a number its raw text when that is
  // an integer ("-"? digits), else the shortest plain decimal that reads back as
  // the same double (1.50 -> "1.5", 1e3 -> "1000", never an exponent).
  std::string String() const;

  // The typed value: booleans, a double, a text, a decoded object or array;
  // null for null or nothing.
  json::Value Value() const;
};

// The value that `path` selects in `document` (a pointer into it), or null when
// it selects nothing. Lets a caller look at the value's size before copying it.
const json::Value* Find(const json::Value& document, std::string_view path);

// The result for a value that Find returned.
Result ResultOf(const json::Value& value);

// Queries `document`. Never fails: a path that selects nothing gives a result
// that does not exist.
Result Get(const json::Value& document, std::string_view path);

// Parses `json_text` with the service's codec and queries it. Text that is not
// valid JSON answers no path.
Result Get(std::string_view json_text, std::string_view path);

}  // namespace fennick::jsonpath
