#include "service/util/jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "service/util/json/json.h"
#include "tests/support/jsonpath/glob_reference.h"

namespace fennick::jsonpath {
namespace {

constexpr std::string_view kDocument = R"({
  "a": 5, "neg": -2.50, "frac": 1.50, "big": 1e21, "tiny": 1e-7, "thousand": 1e3,
  "s": "x", "html": "<&>", "n": null, "b": true, "f": false,
  "l": [1, 2, {"k": "in"}], "ll": [[10, 11], [20]],
  "o": {"k": 1, "deep": {"z": "y"}},
  "m": {"0": "zero"},
  "a.b": "dotted", "a*": "star", "ab?": "question",
  "abc": "first", "abd": "second",
  "#project": "p1", "#$user": {"id": "u1", "_tableName": "user"},
  "名字": "name"
})";

struct QueryCase {
  std::string path;
  bool exists;
  Kind kind;
  std::string raw;
  std::string text;
};

class QueryTest : public testing::TestWithParam<QueryCase> {};

TEST_P(QueryTest, FindsKindRawAndText) {
  const QueryCase& c = GetParam();
  auto document = json::Unmarshal(kDocument);
  ASSERT_TRUE(document.has_value());
  Result r = Get(*document, c.path);
  EXPECT_EQ(r.Exists(), c.exists);
  EXPECT_EQ(r.kind, c.kind);
  EXPECT_EQ(r.Raw(), c.raw);
  EXPECT_EQ(r.String(), c.text);
  // The text overload answers the same.
  Result from_text = Get(kDocument, c.path);
  EXPECT_EQ(from_text.kind, r.kind);
  EXPECT_EQ(from_text.Raw(), r.Raw());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, QueryTest,
    testing::Values(
        QueryCase{"a", true, Kind::kNumber, "5", "5"},
        QueryCase{"neg", true, Kind::kNumber, "-2.5", "-2.5"},
        QueryCase{"frac", true, Kind::kNumber, "1.5", "1.5"},
        QueryCase{"big", true, Kind::kNumber, "1e+21", "1000000000000000000000"},
        QueryCase{"tiny", true, Kind::kNumber, "1e-7", "0.0000001"},
        QueryCase{"thousand", true, Kind::kNumber, "1000", "1000"},
        QueryCase{"s", true, Kind::kString, R"("x")", "x"},
        QueryCase{"html", true, Kind::kString, R"("\u003c\u0026\u003e")", "<&>"},
        QueryCase{"n", true, Kind::kNull, "null", ""},
        QueryCase{"b", true, Kind::kTrue, "true", "true"},
        QueryCase{"f", true, Kind::kFalse, "false", "false"},
        QueryCase{"l", true, Kind::kJSON, R"([1,2,{"k":"in"}])", R"([1,2,{"k":"in"}])"},
        QueryCase{"o", true, Kind::kJSON, R"({"deep":{"z":"y"},"k":1})",
                  R"({"deep":{"z":"y"},"k":1})"},
        QueryCase{"o.deep.z", true, Kind::kString, R"("y")", "y"},
        // Arrays: decimal elements select items, anything else selects nothing.
        QueryCase{"l.1", true, Kind::kNumber, "2", "2"},
        QueryCase{"l.2.k", true, Kind::kString, R"("in")", "in"},
        QueryCase{"ll.1.0", true, Kind::kNumber, "20", "20"},
        QueryCase{"l.3", false, Kind::kNull, "", ""}, QueryCase{"l.-1", false, Kind::kNull, "", ""},
        QueryCase{"l.x", false, Kind::kNull, "", ""}, QueryCase{"l.1x", false, Kind::kNull, "", ""},
        QueryCase{"l.99999999999999999999999", false, Kind::kNull, "", ""},
        // In an object a number is an ordinary member name.
        QueryCase{"m.0", true, Kind::kString, R"("zero")", "zero"},
        // Escapes and wildcards.
        QueryCase{"a\\.b", true, Kind::kString, R"("dotted")", "dotted"},
        QueryCase{"a.b", false, Kind::kNull, "", ""},
        QueryCase{"a\\*", true, Kind::kString, R"("star")", "star"},
        QueryCase{"ab\\?", true, Kind::kString, R"("question")", "question"},
        QueryCase{"ab?", true, Kind::kString, R"("question")", "question"},
        QueryCase{"abd", true, Kind::kString, R"("second")", "second"},
        QueryCase{"ab[?]", false, Kind::kNull, "", ""},
        QueryCase{"a?d", true, Kind::kString, R"("second")", "second"},
        // An escape of an ordinary character is that character; a lone trailing
        // backslash escapes nothing; escapes and wildcards in any element.
        QueryCase{"\\#project", true, Kind::kString, R"("p1")", "p1"},
        QueryCase{"s\\", true, Kind::kString, R"("x")", "x"},
        QueryCase{"l.1\\", true, Kind::kNumber, "2", "2"},
        QueryCase{"o.de\\ep.z", true, Kind::kString, R"("y")", "y"},
        QueryCase{"o.*\\p.z", true, Kind::kString, R"("y")", "y"},
        QueryCase{"o.*\\.z", false, Kind::kNull, "", ""},
        QueryCase{"o..k", false, Kind::kNull, "", ""}, QueryCase{".a", false, Kind::kNull, "", ""},
        // Wildcards take the first match in byte order of the keys.
        QueryCase{"*", true, Kind::kJSON, R"({"_tableName":"user","id":"u1"})",
                  R"({"_tableName":"user","id":"u1"})"},
        QueryCase{"o.*.z", true, Kind::kString, R"("y")", "y"},
        QueryCase{"t*", true, Kind::kNumber, "1000", "1000"},
        QueryCase{"ti*", true, Kind::kNumber, "1e-7", "0.0000001"},
        QueryCase{"th*nd", true, Kind::kNumber, "1000", "1000"},
        QueryCase{"x*", false, Kind::kNull, "", ""},
        QueryCase{"??", true, Kind::kString, R"("star")", "star"},
        // "?" stands for one character, not one byte.
        QueryCase{"名?", true, Kind::kString, R"("name")", "name"},
        QueryCase{"?字", true, Kind::kString, R"("name")", "name"},
        QueryCase{"*字", true, Kind::kString, R"("name")", "name"},
        // "#" at the start of a name is an ordinary character.
        QueryCase{"#project", true, Kind::kString, R"("p1")", "p1"},
        QueryCase{"#$user.id", true, Kind::kString, R"("u1")", "u1"},
        QueryCase{"#$user._tableName", true, Kind::kString, R"("user")", "user"},
        // Nothing below a scalar; no empty path; no missing member.
        QueryCase{"a.b.c", false, Kind::kNull, "", ""},
        QueryCase{"s.0", false, Kind::kNull, "", ""}, QueryCase{"", false, Kind::kNull, "", ""},
        QueryCase{"missing", false, Kind::kNull, "", ""},
        QueryCase{"o.", false, Kind::kNull, "", ""}));

TEST(QueryText, InvalidJsonAnswersNothing) {
  EXPECT_FALSE(Get(std::string_view("{\"a\":"), "a").Exists());
  EXPECT_FALSE(Get(std::string_view(""), "a").Exists());
}

TEST(QueryText, NonObjectDocuments) {
  EXPECT_EQ(Get(std::string_view("[5,6]"), "1").String(), "6");
  EXPECT_FALSE(Get(std::string_view("null"), "a").Exists());
  EXPECT_FALSE(Get(std::string_view("7"), "a").Exists());
}

// A number's text form follows the writer: integers built in code are written
// exactly, every double in shortest plain decimal.
TEST(ResultText, NumberTextForms) {
  struct Case {
    json::Value value;
    std::string raw;
    std::string text;
  } cases[] = {
      {std::int64_t{-12}, "-12", "-12"},
      {std::uint64_t{12345678901234567890u}, "12345678901234567890", "12345678901234567890"},
      {std::int64_t{9007199254740993}, "9007199254740993", "9007199254740993"},
      {1.5, "1.5", "1.5"},
      {1000.0, "1000", "1000"},
      {1e21, "1e+21", "1000000000000000000000"},
      {-0.1, "-0.1", "-0.1"},
      {0.0025, "0.0025", "0.0025"},
      {1e-7, "1e-7", "0.0000001"},
      {-0.0, "-0", "-0"},
  };
  for (const Case& c : cases) {
    Result r(c.value);
    EXPECT_EQ(r.kind, Kind::kNumber) << c.raw;
    EXPECT_EQ(r.Raw(), c.raw);
    EXPECT_EQ(r.String(), c.text) << "raw " << c.raw;
  }
}

TEST(ResultValue, TypedValues) {
  auto document = json::Unmarshal(kDocument);
  ASSERT_TRUE(document.has_value());
  struct Case {
    std::string path;
    json::Value want;
  } cases[] = {
      {"a", 5.0},
      {"s", "x"},
      {"b", true},
      {"f", false},
      {"n", nullptr},
      {"missing", nullptr},
      {"o", json::Value{{"deep", {{"z", "y"}}}, {"k", 1.0}}},
      {"l", json::Value::array({1.0, 2.0, {{"k", "in"}}})},
  };
  for (const Case& c : cases) {
    json::Value got = Get(*document, c.path).Value();
    EXPECT_EQ(got, c.want) << "path " << c.path;
    EXPECT_EQ(got.type(), c.want.type()) << "path " << c.path;
  }
  EXPECT_TRUE(Get(*document, "a").Value().is_number_float());
}

TEST(ResultExists, NullAndMissingDiffer) {
  EXPECT_FALSE(Result{}.Exists());
  const json::Value null_value;
  EXPECT_TRUE(Result(null_value).Exists());
}

// Values built in code may hold 64-bit integers; they are found and written exactly.
TEST(QueryValue, BuiltIntegersKeepTheirDigits) {
  json::Value document = {{"key", std::int64_t{9007199254740993}}};
  Result r = Get(document, "key");
  EXPECT_EQ(r.kind, Kind::kNumber);
  EXPECT_EQ(r.String(), "9007199254740993");
}

// Whether a pattern (every "*" and "?" a wildcard) selects the one member `name`.
bool selects(std::string_view pattern, const std::string& name) {
  json::Value document = json::Value::object();
  document[name] = 1;
  return Get(document, testsupport::GlobPathElement(pattern)).Exists();
}

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(part);
  return out;
}

// Names and patterns on which a matcher that retries every position after a "*"
// takes pattern x name steps, and UTF-8 names where "?" and "*" step by whole
// sequences while literal bytes may stop inside one. The answers are the
// reference matcher's.
TEST(Wildcards, AdversarialPatternsMatchAsTheReference) {
  const std::string as = repeat("a", 100000);
  struct Case {
    std::string pattern;
    std::string name;
    bool match;
  } cases[] = {
      {"*" + repeat("a", 50000) + "b", as, false},
      {"*" + repeat("a", 50000) + "b", as + "b", true},
      {"*" + repeat("a", 50000) + "b*", as + "bc", true},
      {"*" + repeat("a", 50000) + "*", as, true},
      {repeat("*a", 2000) + "b", as, false},
      {repeat("*a", 2000) + "*b", as + "b", true},
      {repeat("*ab", 1000), repeat("ab", 50000), true},
      {repeat("*ab", 1000) + "c", repeat("ab", 50000), false},
      {"*" + repeat("a?", 31) + "b", as, false},
      {"*" + repeat("a?", 31) + "b", as + "b", true},
      {"*" + repeat("a?", 31) + "b*", as + "bx", true},
      {"*" + repeat("a?", 31) + "b*c", as + "bx", false},
      {"a*" + repeat("?", 64), as, true},
      // A "*" steps over a whole sequence, so it never stops inside one.
      {"*a",
       "\xE0\xE0"
       "a",
       false},
      {"*a",
       "\xE0"
       "a\xE0"
       "a",
       true},
      {"*\xA9", "\xC3\xA9", false},
      {"?\xA9", "\xC3\xA9", false},
      {"\xC3*x", "\xC3\xA9x", true},
      {"\xC3*", "\xC3\xA9", true},
      {"*\xC3\xA9*\xA9", "\xC3\xA9\xC3\xA9", false},
      {"*\xE0??",
       "\xE0"
       "ab\xE0",
       false},
      {"*??",
       "\xE0"
       "ab",
       false},
      {"*b?", "ab\xE0", true},
      {"*b??", "ab\xE0", false},
      {"*", "", true},
      {"*?", "", false},
      {"**a**", "xay", true},
      {"名*字", "名字", true},
      {"*字*", "名字", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern.substr(0, 40) + " / " + c.name.substr(0, 40));
    // The reference takes seconds on the long cases; it checks the short ones.
    if (c.pattern.size() * c.name.size() < 1000000) {
      ASSERT_EQ(testsupport::ReferenceGlobMatch(c.pattern, c.name), c.match);
    }
    EXPECT_EQ(selects(c.pattern, c.name), c.match);
  }
}

// Short random names and patterns over ASCII, lead, continuation and stray
// bytes: the query answers as the reference matcher does.
TEST(Wildcards, RandomPatternsMatchAsTheReference) {
  const std::string name_bytes = "ab\xC3\xA9\xE0\xF0\x80";
  const std::string pattern_bytes = name_bytes + "**??";
  std::mt19937 random(20240611);
  for (int i = 0; i < 100000; ++i) {
    std::string pattern, name;
    for (int n = random() % 9; n > 0; --n)
      pattern.push_back(pattern_bytes[random() % pattern_bytes.size()]);
    for (int n = random() % 11; n > 0; --n)
      name.push_back(name_bytes[random() % name_bytes.size()]);
    if (pattern.empty()) continue;  // the empty path selects nothing
    ASSERT_EQ(selects(pattern, name), testsupport::ReferenceGlobMatch(pattern, name))
        << "pattern " << testing::PrintToString(pattern) << " name "
        << testing::PrintToString(name);
  }
}

// A "?" part after a "*" would be tried at every position of every member name;
// past 64 characters the pattern matches nothing rather than costing that much.
TEST(Wildcards, LongQuestionPartAfterAStarMatchesNothing) {
  const std::string name = repeat("a", 200);
  EXPECT_TRUE(testsupport::ReferenceGlobMatch("*" + repeat("?", 65), name));
  EXPECT_FALSE(selects("*" + repeat("?", 65), name));
  EXPECT_TRUE(selects("*" + repeat("?", 64), name));
  // Before the first "*" it is matched once, at the start, whatever its length.
  EXPECT_TRUE(selects(repeat("?", 100) + "*", name));
}

}  // namespace
}  // namespace fennick::jsonpath
