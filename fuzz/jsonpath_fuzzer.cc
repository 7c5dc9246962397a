// The path query on arbitrary documents and paths (input: the document, a line
// "@@", the path). Querying the text and the parsed document agree; a result
// that exists has a raw text that the codec reads back as its typed value, and
// its text form is what the result's kind promises. The same two parts, read as
// a member name and a pattern, are matched as the reference matcher does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/input.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"
#include "tests/support/jsonpath/glob_reference.h"

namespace {

using fennick::fuzz::Check;
namespace json = fennick::json;
namespace jsonpath = fennick::jsonpath;

bool sameResult(const jsonpath::Result& a, const jsonpath::Result& b) {
  // NaN cannot occur: the codec never reads one.
  return a.kind == b.kind && a.Raw() == b.Raw() && a.Str() == b.Str() && a.Num() == b.Num();
}

std::string encode(const json::Value& value) {
  auto text = json::Marshal(value);
  Check(text.has_value(), "a query value does not encode");
  return *text;
}

void checkResult(const jsonpath::Result& result) {
  using Kind = jsonpath::Kind;
  const std::string text_form = result.String();
  const json::Value typed = result.Value();
  if (!result.Exists()) {
    Check(text_form.empty() && typed.is_null(), "a missing result has a value");
    return;
  }
  const std::string raw_text = result.Raw();
  auto raw = json::Unmarshal(raw_text);
  Check(raw.has_value(), "the raw text of a result is not JSON", raw_text);
  Check(encode(*raw) == raw_text, "the raw text is not in the codec's form", raw_text);
  // The typed value is the value found, the same as reading the raw text back.
  Check(typed == *raw && encode(typed) == raw_text, "the typed value is not the raw text's",
        raw_text);
  switch (result.kind) {
    case Kind::kNull:
      Check(raw->is_null() && typed.is_null() && text_form.empty(), "null result", raw_text);
      break;
    case Kind::kFalse:
    case Kind::kTrue: {
      const bool truth = result.kind == Kind::kTrue;
      Check(raw->is_boolean() && raw->get<bool>() == truth && typed == truth &&
                text_form == (truth ? "true" : "false"),
            "boolean result", raw_text);
      break;
    }
    case Kind::kNumber: {
      Check(raw->is_number() && raw->get<double>() == result.Num(), "number result", raw_text);
      Check(typed.is_number() && typed.get<double>() == result.Num(), "typed number", raw_text);
      Check(text_form.find_first_of("eE") == std::string::npos, "text form with an exponent",
            text_form);
      auto back = json::Unmarshal(text_form);
      Check(back.has_value() && back->is_number() && back->get<double>() == result.Num(),
            "text form of a number reads back as another number", text_form);
      break;
    }
    case Kind::kString:
      Check(raw->is_string() && raw->get_ref<const std::string&>() == result.Str() &&
                typed == result.Str() && text_form == result.Str(),
            "string result", raw_text);
      break;
    case Kind::kJSON:
      Check(raw->is_structured() && text_form == raw_text && encode(typed) == raw_text,
            "object or array result", raw_text);
      break;
  }
}

// The first part as the one member name of an object, the second as a pattern
// in which every "*" and "?" is a wildcard.
void checkMatch(std::string_view name, std::string_view pattern) {
  namespace ts = fennick::testsupport;
  if (pattern.empty() || !ts::WithinGlobSearchLimit(pattern)) return;
  json::Value document = json::Value::object();
  document[std::string(name)] = true;
  const bool selected = jsonpath::Get(document, ts::GlobPathElement(pattern)).Exists();
  Check(selected == ts::ReferenceGlobMatch(pattern, name),
        "the pattern matches otherwise than the reference matcher", std::string(pattern));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fennick::fuzz::SplitInput(data, size, 2);
  const std::string_view document = parts[0];
  const std::string_view path = parts[1];

  const jsonpath::Result from_text = jsonpath::Get(document, path);
  auto parsed = json::Unmarshal(document);
  if (parsed) {
    Check(sameResult(from_text, jsonpath::Get(*parsed, path)),
          "the text and the parsed document answer differently");
  } else {
    Check(!from_text.Exists(), "a document that is not JSON answered a path");
  }
  checkResult(from_text);
  checkMatch(document, path);
  return 0;
}
