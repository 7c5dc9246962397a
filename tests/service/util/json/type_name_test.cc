#include "service/util/json/type_name.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace fennick::json {
namespace {

// Every vocabulary's word for every type: each column is the text a message of
// the service prints today, so a changed word is a changed message.
TEST(TypeNameTest, EveryTypeInEveryVocabulary) {
  struct Case {
    const char* what;
    Value value;
    const char* json;
    const char* format;
    const char* unmarshal;
    const char* config;
  };
  const Case cases[] = {
      {"null", Value(nullptr), "null", "<nil>", "value", "number"},
      {"object", Value::object(), "object", "map[string]interface {}", "value", "map"},
      {"array", Value::array(), "array", "[]interface {}", "array", "list"},
      {"string", Value("x"), "string", "string", "string", "string"},
      {"boolean", Value(true), "boolean", "bool", "bool", "bool"},
      {"integer", Value(std::int64_t{-1}), "number", "int64", "number", "number"},
      {"unsigned", Value(std::uint64_t{1}), "number", "uint64", "number", "number"},
      {"float", Value(1.5), "number", "float64", "number", "number"},
      {"binary", Value::binary({1, 2}), "binary", "[]uint8", "value", "number"},
      {"discarded", Value(Value::value_t::discarded), "discarded", "<nil>", "value", "number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(TypeName(c.value, TypeWords::kJson), c.json);
    EXPECT_EQ(TypeName(c.value, TypeWords::kFormat), c.format);
    EXPECT_EQ(TypeName(c.value, TypeWords::kUnmarshal), c.unmarshal);
    EXPECT_EQ(TypeName(c.value, TypeWords::kConfig), c.config);
  }
}

// JSON's own words are the JSON library's: nothing the platform's records or a
// flow's data show may differ between the two.
TEST(TypeNameTest, JsonWordsAreTheLibrarysOwn) {
  const Value values[] = {Value(nullptr),    Value::object(),
                          Value::array(),    Value("x"),
                          Value(false),      Value(-1),
                          Value(1u),         Value(0.5),
                          Value::binary({}), Value(Value::value_t::discarded)};
  for (const Value& v : values) EXPECT_EQ(TypeName(v, TypeWords::kJson), v.type_name());
}

}  // namespace
}  // namespace fennick::json
