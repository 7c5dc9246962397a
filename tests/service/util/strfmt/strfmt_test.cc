/*
 * Checks the formatter from two sides. The FormatTest tables compare the text Format makes with
 * exact strings, using RuntimeFormat where a mismatch has to get past the compile-time check. The
 * FormatCheckTest tests tie that check to the printer: prints() tries a verb at run time through
 * Sprintf, and the answer must agree with whether VerbsOf lists the verb for the argument's type.
 */
#include "service/util/strfmt/strfmt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "service/errors/errors.h"
#include "service/util/json/value.h"

namespace fennick::strfmt {
namespace {

using json::Value;

// Each case is formatted when the table is built; `want` is the exact text.
struct Case {
  const char* name;
  std::string got;
  std::string want;
};

// EXPECT lets the remaining rows run after a mismatch. Every failure is reported at the same
// source line, so the name has to tell the rows of a table apart.
void expectCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
  }
}

// The two integer limits show that signed and unsigned values keep their full range: the uint64
// maximum does not fit an int64. Hex of text goes byte by byte, so "hi" (0x68 0x69) gives 6869. A
// width on a percent sign is dropped, and "%5%" prints a bare "%".
TEST(FormatTest, Verbs) {
  expectCases({
      {"text", Format("a %s b", "x"), "a x b"},
      {"std::string", Format("%s", std::string("中文")), "中文"},
      {"int", Format("%d", 42), "42"},
      {"negative int", Format("%d", -7), "-7"},
      {"int64 min", Format("%d", std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"uint64 max", Format("%d", std::numeric_limits<std::uint64_t>::max()),
       "18446744073709551615"},
      {"%v of text", Format("%v", "t"), "t"},
      {"%v of int", Format("%v", 3), "3"},
      {"%v of bool", Format("%v", true), "true"},
      {"%+v adds no sign", Format("%+v", 5), "5"},
      {"%+d adds a sign", Format("%+d", 5), "+5"},
      {"percent", Format("100%%"), "100%"},
      {"percent between verbs", Format("%d%%%s", 5, "x"), "5%x"},
      {"percent with a width", Format("%5%|"), "%|"},
      {"no directives", Format("plain"), "plain"},
      {"%t", Format("%t", false), "false"},
      {"%x of int", Format("%x", 255), "ff"},
      {"%X of text", Format("%X", "hi"), "6869"},
      {"%.2f", Format("%.2f", 3.14159), "3.14"},
      {"%e", Format("%e", 1234.5), "1.234500e+03"},
  });
}

// The default form takes as many digits as the value needs and changes to an exponent at both
// ends: 123456 and 0.0001 stay plain, 1e6 and 0.00001 do not. A precision here counts significant
// digits, so "%.3v" of 3.14159 is 3.14, whereas "%.2f" counts digits after the point.
TEST(FormatTest, FloatsInDefaultForm) {
  expectCases({
      {"whole", Format("%v", 5.0), "5"},
      {"fraction", Format("%v", 1.5), "1.5"},
      {"shortest", Format("%v", 0.1), "0.1"},
      {"below exponent form", Format("%v", 123456.0), "123456"},
      {"exponent form from 1e6", Format("%v", 1e6), "1e+06"},
      {"long mantissa", Format("%v", 123456789.0), "1.23456789e+08"},
      {"large", Format("%v", 1e21), "1e+21"},
      {"small plain", Format("%v", 0.0001), "0.0001"},
      {"small exponent", Format("%v", 0.00001), "1e-05"},
      {"negative zero", Format("%v", -0.0), "-0"},
      {"zero", Format("%v", 0.0), "0"},
      {"negative", Format("%v", -2.5), "-2.5"},
      {"nan", Format("%v", std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {"infinity", Format("%v", std::numeric_limits<double>::infinity()), "+Inf"},
      {"%g is the default form", Format("%g", 2.0), "2"},
      {"precision counts digits", Format("%.3v", 3.14159), "3.14"},
  });
}

// A literal format that does not fit its arguments does not compile; one made at
// run time shows the mismatch in the text.
TEST(FormatTest, MissingExtraAndBadArguments) {
  // A mark replaces the directive that failed, and unused arguments are gathered in one EXTRA mark
  // at the end. A directive without a verb consumes nothing, so "%-5." with 7 leaves two marks:
  // NOVERB, then the 7 as an extra. A non-ASCII verb is shown as the whole character, not its
  // first byte.
  expectCases({
      {"missing text", Format(RuntimeFormat("%s and %s"), "a"), "a and %!s(MISSING)"},
      {"missing number", Format(RuntimeFormat("n=%d")), "n=%!d(MISSING)"},
      {"missing %+v", Format(RuntimeFormat("%+v")), "%!v(MISSING)"},
      {"missing %q", Format(RuntimeFormat("%q")), "%!q(MISSING)"},
      {"one extra", Format(RuntimeFormat("%s"), "a", "b"), "a%!(EXTRA string=b)"},
      {"several extras in one", Format(RuntimeFormat("%s"), "a", 1, true),
       "a%!(EXTRA int=1, bool=true)"},
      {"extra without directives", Format(RuntimeFormat("x"), 1.5), "x%!(EXTRA float64=1.5)"},
      {"extra json value", Format(RuntimeFormat(""), Value::object({{"k", "v"}})),
       "%!(EXTRA map[string]interface {}=map[k:v])"},
      {"extra null", Format(RuntimeFormat(""), Value()), "%!(EXTRA <nil>)"},
      {"%d of text", Format(RuntimeFormat("%d"), "x"), "%!d(string=x)"},
      {"%d of float", Format(RuntimeFormat("%d"), 1.5), "%!d(float64=1.5)"},
      {"%s of int", Format(RuntimeFormat("%s"), 5), "%!s(int=5)"},
      {"%s of bool", Format(RuntimeFormat("%s"), true), "%!s(bool=true)"},
      {"unknown verb", Format(RuntimeFormat("%z"), 1), "%!z(int=1)"},
      {"trailing percent", Format(RuntimeFormat("abc%")), "abc%!(NOVERB)"},
      {"flags and no verb", Format(RuntimeFormat("%-5."), 7), "%!(NOVERB)%!(EXTRA int=7)"},
      {"non-ASCII verb", Format(RuntimeFormat("%中"), 7), "%!中(int=7)"},
      {"non-ASCII verb missing", Format(RuntimeFormat("a%é")), "a%!é(MISSING)"},
  });
}

// Characters that are valid but not printable, such as U+2028, are escaped even without the "+"
// flag, while a byte that is not UTF-8 keeps its value as \xff. An integer is taken as a code
// point and gets single quotes.
TEST(FormatTest, Quoted) {
  expectCases({
      {"plain", Format("%q", "abc"), R"("abc")"},
      {"quote and backslash", Format("%q", R"(a"b\c)"), R"("a\"b\\c")"},
      {"short escapes", Format("%q", "\n\r\t"), R"("\n\r\t")"},
      {"control byte", Format("%q", std::string("\x01", 1)), R"("\x01")"},
      {"invalid utf-8", Format("%q", "\xff"), R"("\xff")"},
      {"non-ASCII kept", Format("%q", "中"), R"("中")"},
      {"%+q is ASCII only", Format("%+q", "中"), R"("\u4e2d")"},
      {"line separator", Format("%q", "\u2028"), R"("\u2028")"},
      {"empty", Format("%q", ""), R"("")"},
      {"json text", Format("%q", Value("x y")), R"("x y")"},
      {"int as a character", Format("%q", 65), "'A'"},
  });
}

// The kind stored in the value decides, not the number: int64 7 takes %d, but the double 3.0 does
// not, though it is whole. For a map the verb goes down to the elements, so a mismatch marks the
// element and leaves the surrounding map[...] intact.
TEST(FormatTest, JsonValues) {
  Value object = Value::object({{"b", 1.0}, {"a", "x"}, {"c", nullptr}});
  Value nested = Value::object({{"a", Value::object({{"c", Value::array({1.0, 2.5})}})}});
  Value list = Value::array({"a", 2.0, nullptr, true, Value::array()});
  expectCases({
      {"map keys sorted", Format("%v", object), "map[a:x b:1 c:<nil>]"},
      {"%+v of a map", Format("%+v", object), "map[a:x b:1 c:<nil>]"},
      {"nested", Format("%v", nested), "map[a:map[c:[1 2.5]]]"},
      {"list", Format("%v", list), "[a 2 <nil> true []]"},
      {"empty map", Format("%v", Value::object()), "map[]"},
      {"text value", Format("%s", Value("t")), "t"},
      {"number value", Format("%v", Value(1e21)), "1e+21"},
      {"integer value", Format("%d", Value(std::int64_t{7})), "7"},
      {"%s of a number value", Format("%s", Value(1.0)), "%!s(float64=1)"},
      {"%d of a double value", Format("%d", Value(3.0)), "%!d(float64=3)"},
      {"%v of null", Format("%v", Value()), "<nil>"},
      {"%s of null", Format("%s", Value()), "%!s(<nil>)"},
      {"%s applies to elements", Format("%s", Value::object({{"a", 1.0}})),
       "map[a:%!s(float64=1)]"},
  });
}

// Width and precision count characters, not bytes: "中" has three bytes but gets two spaces in a
// width of 3. The sign is part of the width and comes before the zeros, so -42 in "%05d" becomes
// -0042.
TEST(FormatTest, WidthPrecisionAndErrors) {
  errors::Error err = errors::New("boom");
  expectCases({
      {"right aligned", Format("%5d|", 42), "   42|"},
      {"left aligned", Format("%-5s|", "ab"), "ab   |"},
      {"zero padded", Format("%05d", -42), "-0042"},
      {"width counts characters", Format("%3s|", "中"), "  中|"},
      {"precision cuts text", Format("%.2s", "中文字"), "中文"},
      {"empty precision is zero", Format("%.s|", "abc"), "|"},
      {"error with %s", Format("e: %s", err), "e: boom"},
      {"error with %v", Format("e: %v", err), "e: boom"},
  });
}

// Whether the printer prints `arg` with `verb`: no "%!" mark in its place, nor in
// the place of an element of a JSON object or array.
bool prints(char verb, const Arg& arg) {
  const std::string format = {'%', verb};
  // The whole text is searched, not just its start, because a mark can sit inside a container, as
  // in map[a:%!s(float64=1)]. Sample values must therefore not contain "%!" themselves.
  return Sprintf(format, std::span<const Arg>(&arg, 1)).find("%!") == std::string::npos;
}

// Every ASCII character that can stand as a verb (not a flag, digit or ".").
std::string verbCandidates() {
  std::string verbs;
  for (char c = '!'; c <= '~'; ++c) {
    // "%%" prints a percent sign without taking the argument, and a flag, digit or "." would be
    // read as the beginning of a longer directive, so none of these can be tried as a verb.
    if (c != '%' && std::string_view("+-# 0123456789.").find(c) == std::string_view::npos) {
      verbs += c;
    }
  }
  return verbs;
}

struct WithMessage {
  // Returns a reference to a member that outlives the call; a type whose Message() returns by
  // value is refused as an argument.
  const std::string& Message() const { return text; }
  std::string text = "m";
};

// A literal format compiles with a verb for an argument exactly when the printer
// prints that argument with it: every verb against a value of each type.
template <typename T>
void expectCheckAgreesWithThePrinter(const char* name, const T& value) {
  const std::string_view accepted = VerbsOf<T>();
  // With an empty list, a type the printer cannot print either would pass the loop below without
  // proving anything.
  ASSERT_FALSE(accepted.empty()) << name;
  for (char verb : verbCandidates()) {
    // Fails in both directions: for a verb that compiles but prints a mark, and for one that
    // prints well but is refused.
    EXPECT_EQ(prints(verb, Arg(value)), accepted.find(verb) != std::string_view::npos)
        << name << " with %" << verb;
  }
}

// The list is written by hand, so a newly supported argument type is covered once it gets a line
// here.
TEST(FormatCheckTest, VerbsAcceptedForEachTypeAreThoseThePrinterPrints) {
  expectCheckAgreesWithThePrinter("const char*", "t");
  expectCheckAgreesWithThePrinter("std::string", std::string("t"));
  expectCheckAgreesWithThePrinter("std::string_view", std::string_view("t"));
  expectCheckAgreesWithThePrinter("bool", true);
  expectCheckAgreesWithThePrinter("int", -3);
  expectCheckAgreesWithThePrinter("std::int64_t", std::int64_t{65});
  expectCheckAgreesWithThePrinter("unsigned", 3u);
  expectCheckAgreesWithThePrinter("std::size_t", std::size_t{65});
  expectCheckAgreesWithThePrinter("double", 1.5);
  expectCheckAgreesWithThePrinter("float", 1.5f);
  expectCheckAgreesWithThePrinter("errors::Error", errors::New("e"));
  expectCheckAgreesWithThePrinter("a type with Message()", WithMessage{});
}

// A JSON value's kind is known only when the text is made, so a verb is accepted
// when it prints some kind of value a JSON value can hold, and refused when it
// prints none.
TEST(FormatCheckTest, JsonValuesTakeEveryVerbThatPrintsOneOfTheirKinds) {
  // Signed and unsigned integers are separate kinds. The object and the array hold an element
  // because prints() judges a container by the marks in place of its elements.
  const Value kinds[] = {Value("t"),
                         Value(true),
                         Value(std::int64_t{-3}),
                         Value(std::uint64_t{3}),
                         Value(1.5),
                         Value::object({{"k", "v"}}),
                         Value::array({1.0})};
  const std::string_view accepted = VerbsOf<Value>();
  EXPECT_EQ(accepted, kAnyVerbs);
  for (char verb : verbCandidates()) {
    bool printsOne = false;
    // One kind that prints is enough: %t is accepted on the strength of the boolean alone.
    for (const Value& v : kinds) printsOne = printsOne || prints(verb, Arg(v));
    EXPECT_EQ(printsOne, accepted.find(verb) != std::string_view::npos) << "%" << verb;
  }
}

}  // namespace
}  // namespace fennick::strfmt
