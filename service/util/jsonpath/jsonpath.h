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

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "service/util/json/value.h"

namespace fennick::jsonpath {

enum class Kind { kNull, kFalse, kNumber, kString, kTrue, kJSON };

// What a query found: the kind of the value and the value itself, answered
// from the value where it lies (no text is written unless a text is asked for).
// A result points into the document it was found in, which must outlive it
// unless the result keeps the document alive itself (results of Get on a text,
// OfText and Kept do).
class Result {
 public:
  // Nothing found.
  Result() = default;
  // The result for `value`, which must outlive it.
  explicit Result(const json::Value& value);
  // The result for `value` inside `document`; the result keeps `document` alive.
  Result(const json::Value& value, std::shared_ptr<const json::Value> document);
  // A text value of its own, found in no document.
  static Result OfText(std::string text);

  Kind kind = Kind::kNull;

  // True when a value was found, including a null one.
  bool Exists() const { return found_ != nullptr; }

  // The value found, or null when nothing was.
  const json::Value* Found() const { return found_; }

  // The JSON text of the value as the service's codec writes it; empty when
  // nothing was found (or for a value the codec cannot write: NaN, infinities).
  std::string Raw() const;

  // A string's content; empty for any other kind.
  std::string_view Str() const;

  // A number's value; 0 for any other kind.
  double Num() const;

  // The text form: "" for null or nothing, "false"/"true", a string's content,
  // an object's or array's raw text, and for a number its raw text when that is
  // an integer ("-"? digits), else the shortest plain decimal that reads back as
  // the same double (1.50 -> "1.5", 1e3 -> "1000", never an exponent).
  std::string String() const;

  // The typed value: a copy of the value found; null for nothing.
  json::Value Value() const;

 private:
  const json::Value* found_ = nullptr;
  std::shared_ptr<const json::Value> document_;
};

// The value that `path` selects in `document` (a pointer into it), or null when
// it selects nothing. Lets a caller look at the value's size before copying it.
const json::Value* Find(const json::Value& document, std::string_view path);

// The member name that `path` starts with when it has no wildcard (a query of
// `path` in an object then looks inside that member only), and where the rest
// of the path starts (after the "."), or std::string_view::npos when the name
// is the whole path. None for the empty path and for a first name with a
// wildcard (which may match any member).
struct Root {
  std::string name;
  std::size_t rest = std::string_view::npos;
};
std::optional<Root> RootOf(std::string_view path);

// What FindInText found.
struct TextFound {
  enum Outcome {
    kNone,     // the path selects nothing
    kFound,    // the path selects `text`
    kUnknown,  // cannot be told from the text (a wildcard, or a member name
               // written with an escape): query the decoded value instead
  } outcome = kNone;
  std::string_view text;
};

// The query of path[rest...] (rest as RootOf gives it) inside `text`, a JSON
// value written in the codec's own form (compact, object members in byte order
// of their names, one per name: as json::Canonicalize writes it), answered from
// the text without decoding it: the text of the value selected, as Find would
// select it in the decoded value.
TextFound FindInText(std::string_view text, std::string_view path, std::size_t rest);

// Queries `document`. Never fails: a path that selects nothing gives a result
// that does not exist. The result points into `document`.
Result Get(const json::Value& document, std::string_view path);

// Parses `json_text` with the service's codec and queries it; the result keeps
// the parsed document. Text that is not valid JSON answers no path.
Result Get(std::string_view json_text, std::string_view path);

}  // namespace fennick::jsonpath
