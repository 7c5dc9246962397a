/*
 * Overrides values of a parsed tree from the environment and converts the tree into a Config.
 * ApplyEnvironment has to run before Decode, because it changes the tree that Decode reads and
 * leaves its values as texts for the conversions to parse. Decoder finds the key for each field
 * and calls the Into overload for the field's type; records lead back into Fields. Failures are
 * appended to one shared list, so a single run can report several fields, and the result is stored
 * only when that list is empty.
 */
#include "internal/app/config/decode.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "internal/app/config/fields.h"
#include "internal/app/config/parse.h"
#include "service/util/json/type_name.h"
#include "service/util/strfmt/strfmt.h"
#include "service/util/text/text.h"

namespace fennick::appconfig {
namespace {

// Walks the sections recursively, extending the dotted path: level inside log is looked up as
// LOG.LEVEL. An array counts as a single value and is replaced whole by a text, which Decode later
// splits at commas if the field is a list.
void applyEnvironment(json::Value& object, const std::string& prefix) {
  for (auto& [key, value] : object.items()) {
    const std::string path = prefix.empty() ? key : prefix + "." + key;
    if (value.is_object()) {
      applyEnvironment(value, path);
      continue;
    }
    const char* env = std::getenv(text::ToUpper(path).c_str());
    if (env != nullptr && *env != '\0') value = std::string(env);
  }
}

using Converted = std::expected<void, std::string>;

// Parses an integer with its base taken from its prefix: "0x" hexadecimal, "0o"
// or a leading "0" octal, "0b" binary, else decimal; an optional sign in front.
std::expected<std::int64_t, std::string> parseInteger(std::string_view text) {
  const std::string quoted = strfmt::Format("%q", text);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // "0x1F" is read in base 16 as 31 and "017" in base 8 as 15, while a lone "0" stays decimal.
  // "0x" with nothing after it falls to the octal branch, where "x" is refused.
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && std::strchr("xXoObB", digits[1]) != nullptr) {
    base = (digits[1] == 'x' || digits[1] == 'X')   ? 16
           : (digits[1] == 'b' || digits[1] == 'B') ? 2
                                                    : 8;
    digits.remove_prefix(2);
  } else if (digits.size() > 1 && digits[0] == '0') {
    base = 8;
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Syntax is checked before range: from_chars also moves past the digits of a number that is too
  // large, so twenty nines are out of range, but twenty nines and an "x" are invalid syntax. A
  // second sign is refused here too, since an unsigned parse takes none.
  if (digits.empty() || end != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected("parsing " + quoted + ": invalid syntax");
  }
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return std::unexpected("parsing " + quoted + ": value out of range");
  }
  // Negating in unsigned arithmetic avoids signed overflow for the lowest value, where 0 - 2^63
  // wraps to 2^63 and converts to -2^63.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Matches whole texts in the listed spellings only, so "yes" or "tRUE" is an error, while an empty
// text is false.
std::expected<bool, std::string> parseTruth(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"", "0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::unexpected(strfmt::Format("parsing %q: invalid syntax", text));
}

// The shortest plain decimal that reads back as `value` (no exponent).
std::string decimal(double value) {
  // Fixed notation can need 309 digits before the point, or more than 320 characters for the
  // tiniest values, so 400 are enough for a double. 1e21 becomes a 1 and 21 zeros.
  char buffer[400];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

// The type a field's errors name.
template <typename T>
constexpr std::string_view typeWord() {
  if constexpr (std::same_as<T, std::int64_t>) {
    return "int";
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else {
    return "list";
  }
}

class Decoder {
 public:
  explicit Decoder(const std::map<std::string, EnvSource>& sources) : sources_(sources) {}

  // Decodes the members of `object` into the fields of `record` they name.
  template <Record R>
  void Fields(const json::Value& object, R& record, const std::string& prefix) {
    VisitFields(record, [&](std::string_view field, auto& target) {
      const std::string name =
          prefix.empty() ? std::string(field) : prefix + "." + std::string(field);
      const auto it = object.find(LowerKey(field));
      // A null value counts as absent, so the field keeps what it held before.
      if (it == object.end() || it->is_null()) return;
      // Marks where this field's errors begin. Sections are left out below because their members
      // have already been attributed one by one in the nested Fields call.
      const std::size_t first_error = errors.size();
      Into(*it, &target, name);
      using T = std::remove_cvref_t<decltype(target)>;
      if constexpr (!Record<T>) Attribute(name, first_error, typeWord<T>());
    });
  }

  std::vector<std::string> errors;

 private:
  // Makes the errors from `first` on, all about field `name`, say which FENNICK_
  // variable set the value; one read from a file is replaced by a line that
  // names the variable and the path but not the value, which may be a secret.
  void Attribute(const std::string& name, std::size_t first, std::string_view type) {
    if (first == errors.size()) return;
    const auto source = sources_.find(name);
    if (source == sources_.end()) return;
    const EnvSource& from = source->second;
    if (from.file.empty()) {
      for (std::size_t i = first; i < errors.size(); ++i) {
        errors[i] += " (set by " + from.variable + ")";
      }
      return;
    }
    // The conversion messages can quote the value, as parseInteger does, so this field's are all
    // dropped.
    errors.resize(first);
    errors.push_back(strfmt::Format("cannot parse '%s' as %s: the content of %s (%s) is not valid",
                                    name, type, from.variable, from.file));
  }

  template <Record R>
  void Into(const json::Value& value, R* record, const std::string& name) {
    if (!value.is_object()) {
      errors.push_back(strfmt::Format("'%s' expected a map, got '%s'", name,
                                      json::TypeName(value, json::TypeWords::kConfig)));
      return;
    }
    Fields(value, *record, name);
  }

  void Into(const json::Value& value, std::int64_t* target, const std::string& name) {
    if (value.is_number_integer()) {
      *target = value.get<std::int64_t>();
    } else if (value.is_number_unsigned()) {
      if (value.get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        errors.push_back(strfmt::Format("cannot parse '%s' as int: value out of range", name));
        return;
      }
      *target = value.get<std::int64_t>();
    } else if (value.is_number_float()) {
      const double number = value.get<double>();
      // Written as a negation so that NaN, for which both comparisons are false, is refused as
      // well; casting it or a number outside the range would be undefined. What passes loses its
      // fraction: 3.9 gives 3 and -3.9 gives -3.
      if (!(number > -9223372036854775808.0 && number < 9223372036854775808.0)) {
        errors.push_back(strfmt::Format("cannot parse '%s' as int: value out of range", name));
        return;
      }
      *target = static_cast<std::int64_t>(number);
    } else if (value.is_boolean()) {
      *target = value.get<bool>() ? 1 : 0;
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      // An empty text means 0 and bypasses parseInteger, which would refuse it.
      const auto parsed =
          text.empty() ? std::expected<std::int64_t, std::string>(0) : parseInteger(text);
      if (!parsed) {
        errors.push_back(strfmt::Format("cannot parse '%s' as int: %s", name, parsed.error()));
        return;
      }
      *target = *parsed;
    } else {
      Unconvertible(value, "int64", name);
    }
  }

  // A number is true unless it is zero, so 2 and -0.5 both give true, whereas the text "2" is an
  // error because parseTruth does not list it.
  void Into(const json::Value& value, bool* target, const std::string& name) {
    if (value.is_boolean()) {
      *target = value.get<bool>();
    } else if (value.is_number()) {
      *target = value.get<double>() != 0;
    } else if (value.is_string()) {
      const auto parsed = parseTruth(value.get_ref<const std::string&>());
      if (!parsed) {
        errors.push_back(strfmt::Format("cannot parse '%s' as bool: %s", name, parsed.error()));
        return;
      }
      *target = *parsed;
    } else {
      Unconvertible(value, "bool", name);
    }
  }

  void Into(const json::Value& value, std::string* target, const std::string& name) {
    if (auto text = Text(value)) {
      *target = std::move(*text);
    } else {
      Unconvertible(value, "string", name);
    }
  }

  void Into(const json::Value& value, std::vector<std::string>* target, const std::string& name) {
    std::vector<std::string> list;
    if (value.is_array()) {
      // A bad element does not end the loop, so each one is reported with its index, as in
      // "name[1]", and the field then keeps its old value.
      bool ok = true;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (auto text = Text(value[i])) {
          list.push_back(std::move(*text));
        } else {
          Unconvertible(value[i], "string", strfmt::Format("%s[%d]", name, i));
          ok = false;
        }
      }
      if (!ok) return;
    } else if (value.is_string()) {
      const auto& text = value.get_ref<const std::string&>();
      // "a,,b" gives three items, the middle one empty, and "a," gives "a" and an empty text;
      // blanks around commas are kept. An empty text gives an empty list. At the last item comma
      // is npos, and substr cuts the huge length to what is left.
      for (std::size_t start = 0; !text.empty();) {
        const auto comma = text.find(',', start);
        list.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (auto text = Text(value)) {
      list.push_back(std::move(*text));  // one value becomes a list of one
    } else {
      errors.push_back(strfmt::Format("'%s' expected a list, got '%s'", name,
                                      json::TypeName(value, json::TypeWords::kConfig)));
      return;
    }
    *target = std::move(list);
  }

  // The text form of a scalar, or nothing for objects and arrays.
  static std::optional<std::string> Text(const json::Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "1" : "0";
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_float()) return decimal(value.get<double>());
    return std::nullopt;
  }

  void Unconvertible(const json::Value& value, std::string_view type, const std::string& name) {
    errors.push_back(strfmt::Format("'%s' expected type '%s', got unconvertible type '%s'", name,
                                    type, json::TypeName(value, json::TypeWords::kConfig)));
  }

  const std::map<std::string, EnvSource>& sources_;
};

}  // namespace

void ApplyEnvironment(json::Value& tree) {
  if (tree.is_object()) applyEnvironment(tree, "");
}

errors::Status Decode(const json::Value& tree, Config& out, const EnvSettings& env) {
  // Starting from out keeps the values of absent keys, and working on a copy leaves out untouched
  // if anything fails.
  Config decoded = out;
  Decoder decoder(env.sources);
  // Errors from env count even when the tree itself decodes, so one unusable variable is enough to
  // fail.
  decoder.errors = env.errors;
  decoder.Fields(tree, decoded, "");
  if (!decoder.errors.empty()) {
    std::string message = strfmt::Format("%d error(s) decoding:\n", decoder.errors.size());
    for (const auto& line : decoder.errors) message += "\n* " + line;
    return errors::Fail(errors::New(std::move(message)));
  }
  out = std::move(decoded);
  return errors::Ok();
}

}  // namespace fennick::appconfig
