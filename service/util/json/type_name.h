// The names that messages give the type of a JSON value. The service's messages
// name types in more than one vocabulary, each mirroring the texts of the code
// whose messages they keep (the engine's and the platform's peers read them), so
// every vocabulary lives here side by side, one row per type.
#pragma once

#include <string_view>

#include "service/util/json/value.h"

namespace fennick::json {

enum class TypeWords {
  // JSON's own words: null, object, array, string, boolean, number, binary
  // (the records of the platform and the flow's data).
  kJson,
  // The decoded value's type as the formatter prints it beside a value that does
  // not fit its verb: <nil>, map[string]interface {}, []interface {}, string,
  // bool, int64, uint64, float64, []uint8.
  kFormat,
  // What "json: cannot unmarshal <kind> into an object" names: array, string,
  // bool, number; any other type is "value".
  kUnmarshal,
  // What the configuration decoder names ("expected a map, got 'list'"): map,
  // list, string, bool; any other type is "number".
  kConfig,
};

// The name of `value`'s type in `words`.
inline std::string_view TypeName(const Value& value, TypeWords words) {
  struct Row {
    std::string_view json, format, unmarshal, config;
  };
  Row row;
  switch (value.type()) {
    case Value::value_t::object:
      row = {"object", "map[string]interface {}", "value", "map"};
      break;
    case Value::value_t::array:
      row = {"array", "[]interface {}", "array", "list"};
      break;
    case Value::value_t::string:
      row = {"string", "string", "string", "string"};
      break;
    case Value::value_t::boolean:
      row = {"boolean", "bool", "bool", "bool"};
      break;
    case Value::value_t::number_integer:
      row = {"number", "int64", "number", "number"};
      break;
    case Value::value_t::number_unsigned:
      row = {"number", "uint64", "number", "number"};
      break;
    case Value::value_t::number_float:
      row = {"number", "float64", "number", "number"};
      break;
    case Value::value_t::binary:
      row = {"binary", "[]uint8", "value", "number"};
      break;
    case Value::value_t::discarded:
      row = {"discarded", "<nil>", "value", "number"};
      break;
    case Value::value_t::null:
    default:
      row = {"null", "<nil>", "value", "number"};
      break;
  }
  switch (words) {
    case TypeWords::kFormat:
      return row.format;
    case TypeWords::kUnmarshal:
      return row.unmarshal;
    case TypeWords::kConfig:
      return row.config;
    case TypeWords::kJson:
    default:
      return row.json;
  }
}

}  // namespace fennick::json
