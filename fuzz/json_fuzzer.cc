// The JSON codec on arbitrary bytes: reading never crashes and fails with a
// "json: " error; it accepts exactly what the JSON library's own strict parser
// accepts (below the nesting limit) and reads the same values; whatever it
// reads is written back and read again unchanged; the object reader, the
// indented writer, the stream decoder, the check without building and
// Canonicalize (with the members it reports) agree with it.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/input.h"
#include "service/util/json/json.h"

namespace {

using fennick::fuzz::Check;
using fennick::fuzz::Fail;
namespace json = fennick::json;

// Equality that tells -0 from 0, which the codec keeps apart.
std::string canonical(const json::Value& value) {
  auto text = json::Marshal(value);
  Check(text.has_value(), "a decoded value does not encode", text ? "" : text.error().Message());
  return *text;
}

// The library's parse of the same text with every number made a double, as our
// reader makes them.
json::Value numbersAsDoubles(json::Value value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_structured()) {
    for (auto& child : value) child = numbersAsDoubles(std::move(child));
  }
  return value;
}

// Our reader against the library's strict parser, which neither skips comments
// nor limits nesting. The library takes a NUL byte for the end of the text (so
// it reads "8\0x" as 8, where ours refuses the bytes after the value): such
// texts are not compared.
void checkAgainstLibrary(std::string_view text, const fennick::errors::Result<json::Value>& ours) {
  if (!ours && ours.error().Message().find("exceeded max depth") != std::string::npos) return;
  if (text.find('\0') != std::string_view::npos) return;
  const json::Value theirs = json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  Check(ours.has_value() == !theirs.is_discarded(),
        ours ? "accepted what the library refuses" : "refused what the library accepts",
        ours ? "" : ours.error().Message());
  if (ours) Check(*ours == numbersAsDoubles(theirs), "read another value than the library");
}

void checkDocument(std::string_view text) {
  auto value = json::Unmarshal(text);
  checkAgainstLibrary(text, value);
  auto checked = json::Validate(text);
  Check(checked.has_value() == value.has_value() &&
            (value || checked.error().Message() == value.error().Message()),
        "the check without building answers otherwise than the reader",
        value ? "" : value.error().Message());
  auto object = json::UnmarshalObject(text);
  std::string written;
  std::vector<json::MemberSpan> members;
  auto canonicalized = json::Canonicalize(text, written, &members);
  Check(canonicalized.has_value() == value.has_value() &&
            (value || canonicalized.error().Message() == value.error().Message()),
        "Canonicalize answers otherwise than the reader", value ? "" : value.error().Message());
  if (!value) {
    Check(value.error().Message().starts_with("json: "), "read error without its prefix",
          value.error().Message());
    Check(!object, "the object reader accepted what the reader refused");
    return;
  }

  const std::string compact = canonical(*value);
  Check(written == compact, "Canonicalize wrote another text than the writer", written);
  if (value->is_object()) {
    // Its members, one per name in the order written, each read back as the
    // value's member.
    const json::Object& read = value->get_ref<const json::Object&>();
    Check(members.size() == read.size(), "Canonicalize reported another number of members");
    auto member = read.begin();
    for (const json::MemberSpan& span : members) {
      Check(span.name == member->first, "Canonicalize reported another member", span.name);
      auto text_of = json::Unmarshal(std::string_view(written).substr(span.offset, span.size));
      Check(text_of.has_value() && canonical(*text_of) == canonical(member->second),
            "a reported member's text is not its value", span.name);
      ++member;
    }
  } else {
    Check(members.empty(), "Canonicalize reported members of a value that is not an object");
  }
  auto again = json::Unmarshal(compact);
  Check(again.has_value(), "written text does not read back", compact);
  Check(canonical(*again) == compact, "written text reads back as another value", compact);

  auto indented = json::MarshalIndent(*value, "  ", "\t");
  Check(indented.has_value(), "indented writer failed where the compact one did not");
  auto from_indented = json::Unmarshal(*indented);
  Check(from_indented.has_value() && canonical(*from_indented) == compact,
        "indented text reads back as another value", *indented);

  if (value->is_object() || value->is_null()) {
    Check(object.has_value(), "the object reader refused an object or null");
    Check(canonical(json::Value(*object)) == (value->is_null() ? "{}" : compact),
          "the object reader read another object");
  } else {
    Check(!object && object.error().Message().starts_with("json: "),
          "the object reader accepted a non-object");
  }
}

// The stream decoder takes documents one after another; each must be one the
// plain reader accepts. Every step consumes input, so the loop ends.
void checkStream(std::string_view text) {
  std::istringstream in{std::string(text)};
  auto decoder = json::NewDecoder(in);
  for (std::size_t i = 0; i <= text.size(); ++i) {
    auto value = decoder.Decode();
    if (!value) return;
    auto compact = json::Marshal(*value);
    Check(compact.has_value(), "a streamed value does not encode");
  }
  Fail("the stream decoder yields more documents than the text has bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkDocument(text);
  checkStream(text);
  return 0;
}
