/*
 * Checks the reading and writing of JSON text, mostly by playing the functions against each other.
 * Unmarshal turns text into a value whose numbers are all doubles, and Marshal turns a value into
 * compact text with sorted names. Validate and Canonicalize work on the text directly, so the
 * tests hold them to what Unmarshal followed by Marshal would give, down to the error messages.
 * EncodedSize is held to the length of Marshal's text in the same way. A change to one of these
 * paths therefore usually needs the same change in the others. The last tests cover the stream
 * encoder and decoder, which handle several values in a row.
 */
#include "service/util/json/json.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

namespace fennick::json {
namespace {

// The error is read only when the check fails, as the streamed part of a failed expectation is not
// evaluated otherwise. The fallback text lets the caller's comparison fail with a readable message
// instead of ending the run.
std::string mustMarshal(const Value& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return r.value_or("<error>");
}

TEST(FormatNumberTest, ShortestTextInPlainOrExponentForm) {
  struct Case {
    double value;
    const char* want;
  };
  // The rows sit on both sides of each switch of form: 1e20 is written out and 1e21 takes an
  // exponent, 0.000001 is written out and 1e-7 is not. The last row expects a final 2 because the
  // literal, 2^53 + 1, is already rounded to 2^53 when it becomes a double.
  const Case cases[] = {
      {1.0, "1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {-2.25, "-2.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.234e25, "1.234e+25"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
  };
  for (const Case& c : cases) {
    auto got = FormatNumber(c.value);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(mustMarshal(Value(c.value)), c.want);
    // The text reads back as the same double.
    auto back = Unmarshal(*got);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->get<double>(), c.value) << c.want;
    // Needed beside the comparison above, since -0.0 == 0.0 holds and a lost sign would go
    // unnoticed.
    EXPECT_EQ(std::signbit(back->get<double>()), std::signbit(c.value)) << c.want;
  }
}

TEST(FormatNumberTest, NonFiniteNumbersAreErrors) {
  const double cases[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  for (double v : cases) {
    EXPECT_FALSE(FormatNumber(v).has_value()) << v;
    // The bad number lies inside an array inside an object, after a good one, so the error has to
    // come up through both levels from a text already begun.
    auto r = Marshal(Value::object({{"a", Value::array({1.0, v})}}));
    ASSERT_FALSE(r.has_value()) << v;
    EXPECT_NE(r.error().Message().find("unsupported value"), std::string::npos);
  }
}

TEST(MarshalTest, IntegersBuiltInCodeAreExact) {
  // This is 2^53 + 1, which a double cannot hold. A detour through double would end in 2, so an
  // integer has to be written from its own type.
  EXPECT_EQ(mustMarshal(Value(std::int64_t{9007199254740993})), "9007199254740993");
  EXPECT_EQ(mustMarshal(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(mustMarshal(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
}

TEST(MarshalTest, StringEscapes) {
  struct Case {
    const char* name;
    std::string input;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"html characters", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete kept", "\x7f", "\"\x7f\""},
      {"slash kept", "a/b", R"("a/b")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"chinese kept", "中文", "\"中文\""},
      {"four-byte kept", "\U0001F600", "\"\U0001F600\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"truncated sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"lone continuation",
       "\x80"
       "x",
       R"("\ufffdx")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mustMarshal(Value(c.input)), c.want) << c.name;
  }
}

// Texts are written through a buffer the thread keeps: each call gives exactly
// its own text, after a longer one, a failed one or one past the kept size.
TEST(MarshalTest, ConsecutiveCallsGiveTheirOwnText) {
  const std::string big(300 * 1024, 'x');
  // The order of the rows is the test: a short text after a long one would show a leftover tail,
  // and the text after the failed array would show the part written before the error.
  const struct {
    Value value;
    std::optional<std::string> text;  // nullopt: an error
  } cases[] = {
      {Value{{"k", std::string(5000, 'a')}}, R"({"k":")" + std::string(5000, 'a') + R"("})"},
      {Value{{"b", 1.5}}, R"({"b":1.5})"},
      {Value::array({1.0, std::nan("")}), std::nullopt},
      {Value("x"), R"("x")"},
      {Value(big), "\"" + big + "\""},
      {Value(), "null"},
  };
  for (const auto& c : cases) {
    auto text = Marshal(c.value);
    // Stops the test when success and failure are mixed up, so the text below is read only from a
    // call that succeeded.
    ASSERT_EQ(text.has_value(), c.text.has_value());
    if (c.text) {
      EXPECT_EQ(*text, *c.text);
    }
  }
}

TEST(MarshalTest, ObjectsSortedCompactAndNested) {
  Value v = Value::object({
      {"b", 1.0},
      {"a", Value::array({1.0, "x", nullptr, true, false, Value::object(), Value::array()})},
      {"B", Value::object({{"z", 0.5}, {"y", Value::object({{"<", "&"}})}})},
      {"中", 4.0},
      {"aa", nullptr},
  });
  // Names are ordered by their bytes: "B" is 0x42, "a" is 0x61 and the Chinese name starts at
  // 0xE4, so it comes last. "aa" follows "a", as a prefix goes first. The escapes apply to names
  // as well as to values.
  EXPECT_EQ(mustMarshal(v),
            R"({"B":{"y":{"\u003c":"\u0026"},"z":0.5},"a":[1,"x",null,true,false,{},[]],)"
            R"("aa":null,"b":1,"中":4})");
  EXPECT_EQ(mustMarshal(Value()), "null");

  std::string out = "prefix:";
  // Unlike Canonicalize, which replaces its output, this adds to what the string already holds.
  ASSERT_TRUE(AppendMarshal(out, Value::array({1.0})).has_value());
  EXPECT_EQ(out, "prefix:[1]");
}

// The counted size is the length of the text Marshal writes, escapes and all.
TEST(EncodedSizeTest, CountsWhatMarshalWrites) {
  // Chosen so that the text is longer or shorter than the data: a control character takes 6 bytes,
  // as does each replaced invalid byte, while 0x7f and valid non-ASCII characters count as they
  // are.
  const Value values[] = {
      Value(),
      Value(true),
      Value(-0.0),
      Value(1e21),
      Value(1e-7),
      Value(0.1),
      Value(std::int64_t{-9007199254740993}),
      Value(std::uint64_t{18446744073709551615u}),
      Value("<a&b>\n\"\\\x01\x7f"),
      Value("a\u2028b\xff\xe4\xb8中\U0001F600"),
      Value::object({{"<k>", Value::array({1.0, "x", nullptr, Value::object(), Value::array()})},
                     {"b", Value::object({{"z", 0.5}})}}),
      Value::array({Value::array({Value::array({2.5})}), "\t"}),
  };
  for (const Value& v : values) {
    const std::string text = mustMarshal(v);
    // A limit equal to the size is not yet exceeded, so the count must still be exact. The line
    // after it uses the largest limit there is, which must not overflow.
    EXPECT_EQ(EncodedSize(v, text.size()), text.size()) << text;
    EXPECT_EQ(EncodedSize(v, std::numeric_limits<std::size_t>::max()), text.size()) << text;
  }
}

// Past the limit the count stops soon instead of walking the whole value.
TEST(EncodedSizeTest, StopsSoonAfterTheLimit) {
  Value big = Value::array();
  // An element takes 12 bytes with its quotes and 13 with a comma, so the full text is 1300001
  // bytes long.
  for (int i = 0; i < 100000; ++i) big.push_back("0123456789");
  const std::size_t full = mustMarshal(big).size();
  const std::size_t counted = EncodedSize(big, 1000);
  // A result above the limit tells the caller that the value is too big, and is not its true size.
  // The count may run over by less than 100 bytes, a few elements here, and so cannot have walked
  // all 100000.
  EXPECT_GT(counted, 1000u);
  EXPECT_LT(counted, 1100u);
  EXPECT_EQ(EncodedSize(big, full), full);
}

TEST(MarshalIndentTest, LayoutWithPrefixAndIndent) {
  Value v = Value::object({{"a", Value::array({1.0, 2.0})},
                           {"b", Value::object()},
                           {"c", Value::array()},
                           {"d", Value::object({{"e", "f"}})}});
  auto got = MarshalIndent(v, ">", "  ");
  ASSERT_TRUE(got.has_value());
  // The prefix starts each line but the first, so the text can follow something already on that
  // line. Empty objects and arrays stay on one line.
  EXPECT_EQ(*got,
            "{\n"
            ">  \"a\": [\n"
            ">    1,\n"
            ">    2\n"
            ">  ],\n"
            ">  \"b\": {},\n"
            ">  \"c\": [],\n"
            ">  \"d\": {\n"
            ">    \"e\": \"f\"\n"
            ">  }\n"
            ">}");
  EXPECT_EQ(MarshalIndent(Value(1.5), ">", "  ").value_or(""), "1.5");
  EXPECT_EQ(MarshalIndent(Value::object(), "", " ").value_or(""), "{}");
  EXPECT_FALSE(MarshalIndent(Value::array({NAN}), "", " ").has_value());
}

TEST(UnmarshalTest, EveryNumberIsADouble) {
  struct Case {
    const char* text;
    double want;
  };
  // Integers beyond 2^53 lose digits as any double does: 18446744073709551615 reads as 2^64. "-0"
  // has the form of an integer, yet has to keep its sign, which an integer type could not hold.
  const Case cases[] = {
      {"1", 1.0},
      {"-3", -3.0},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"18446744073709551615", 18446744073709551615.0},
      {"9007199254740993", 9007199254740992.0},  // 2^53 + 1 rounds to even
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"0", 0.0},
  };
  for (const Case& c : cases) {
    auto v = Unmarshal(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    // "1" must not come back as an integer value, or code that asks for the type of a number would
    // depend on how it was spelled.
    ASSERT_TRUE(v->is_number_float()) << c.text;
    EXPECT_EQ(v->get<double>(), c.want) << c.text;
    EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(c.want)) << c.text;
  }
  // Nested numbers too, including a zero right after a negative zero.
  auto v = Unmarshal(R"({"a":[-0,0,7],"b":{"c":-0}})");
  // The 0 straight after -0 has to come back without a sign, so the handling of a negative zero
  // may not spill over to the next number.
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(mustMarshal(*v), R"({"a":[-0,0,7],"b":{"c":-0}})");
  EXPECT_TRUE((*v)["a"][2].is_number_float());
}

TEST(UnmarshalTest, RoundTripsToCanonicalText) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A repeated name replaces the earlier value as a whole and merges nothing: {"q":2,"p":1}
  // followed by {"r":3} leaves only r. Numbers come out as their double reads, so
  // 12345678901234567890 ends in 7168, and -1e-400 becomes -0 because the sign outlives the
  // underflow.
  const Case cases[] = {
      {R"( {"b" : [1.0, 2e0, "x"], "a": {"c": null}} )", R"({"a":{"c":null},"b":[1,2,"x"]})"},
      {R"({"a":1,"a":2})", R"({"a":2})"},  // last duplicate wins
      {R"("\u003c\/\u00e9\ud83d\ude00")", "\"\\u003c/é\U0001F600\""},
      {R"("\u2028")", R"("\u2028")"},
      {"[true,false,null]", "[true,false,null]"},
      {R"({"x":1e21,"y":1e-7})", R"({"x":1e+21,"y":1e-7})"},
      {"\xEF\xBB\xBF [1]", "[1]"},                     // byte order mark skipped
      {"[1e-400,-1e-400,4.9e-324]", "[0,-0,5e-324]"},  // underflow reads as the nearest
      {"\"\xF0\x9F\x98\x80\xE4\xB8\xAD\"", "\"\xF0\x9F\x98\x80\xE4\xB8\xAD\""},
      {R"({"b":1,"a":2,"b":3})", R"({"a":2,"b":3})"},  // out of order, duplicate
      // Names sorted by their decoded bytes, written with the writer's escapes.
      {R"({"\u0062":1,"a":2,"B":3,"\u00e9":4,"<":5,"":6})",
       R"({"":6,"\u003c":5,"B":3,"a":2,"b":1,"é":4})"},
      // Nested objects out of order, with duplicates whose values differ in kind.
      {R"({"z":{"y":[{"b":1,"a":{}}],"x":[]},"m":{"k":1},"m":[1,{"d":2,"c":3}]})",
       R"({"m":[1,{"c":3,"d":2}],"z":{"x":[],"y":[{"a":{},"b":1}]}})"},
      {R"({"a":1,"a":{"q":2,"p":1},"a":{"r":3}})", R"({"a":{"r":3}})"},
      {R"([{"b":2,"a":1},{"d":4,"c":3}])", R"([{"a":1,"b":2},{"c":3,"d":4}])"},
      {R"( [ 1.50 , -0.0 , 12345678901234567890 , "a\tb" ] )",
       R"([1.5,-0,12345678901234567168,"a\tb"])"},
      // Decimals around the writer's switch to an exponent and the precision of
      // a double.
      {"[0.000001,0.0000015,0.0000001,-0.00000100,100.000,2.50,0.1,0.30000000000000004]",
       "[0.000001,0.0000015,1e-7,-0.000001,100,2.5,0.1,0.30000000000000004]"},
      {"[123456789012345.0,1234567890123456,0.123456789012345,1.000000000000001,99e0,0]",
       "[123456789012345,1234567890123456,0.123456789012345,1.000000000000001,99,0]"},
      {"[1000000000000000000000,100000000000000000000.0,-0,-5,9007199254740993]",
       "[1e+21,100000000000000000000,-0,-5,9007199254740992]"},
  };
  for (const Case& c : cases) {
    auto v = Unmarshal(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(mustMarshal(*v), c.want) << c.text;
    // Canonicalize writes the same text without building the value.
    std::string canonical = "left over";
    // The string starts with other text, so this also shows that old content is replaced and not
    // added to.
    auto written = Canonicalize(c.text, canonical);
    ASSERT_TRUE(written.has_value()) << c.text << ": " << written.error().Message();
    EXPECT_EQ(canonical, c.want) << c.text;
  }
}

// The members Canonicalize reports for a top-level object: one per name, in
// the order written, each value's text where it lies in the output.
TEST(CanonicalizeTest, ReportsTheTopLevelMembers) {
  // "b" comes twice with different values, and the names are out of order. The report must have
  // one entry for it, with the size of the value that was kept.
  const std::string text = R"({"b":{"y":1,"x":[2]},"a":"\u00e9","b":{"n":null},"c":[{"k":1}]})";
  std::string out;
  std::vector<MemberSpan> members;
  ASSERT_TRUE(Canonicalize(text, out, &members));
  EXPECT_EQ(out, R"({"a":"é","b":{"n":null},"c":[{"k":1}]})");
  ASSERT_EQ(members.size(), 3u);
  const std::pair<const char*, const char*> want[] = {
      {"a", R"("é")"}, {"b", R"({"n":null})"}, {"c", R"([{"k":1}])"}};
  for (std::size_t i = 0; i < members.size(); ++i) {
    EXPECT_EQ(members[i].name, want[i].first);
    // Offsets count bytes of the output and not of the input. The value of "a" starts at 5, after
    // {"a":, and is 4 bytes long, since é takes two. That of "b" follows at 14 with 10 bytes.
    EXPECT_EQ(out.substr(members[i].offset, members[i].size), want[i].second);
  }
  // A text in order already gives the same text and the same report.
  const std::string sorted = out;
  std::vector<MemberSpan> again;
  ASSERT_TRUE(Canonicalize(sorted, out, &again));
  EXPECT_EQ(out, sorted);
  ASSERT_EQ(again.size(), members.size());
  for (std::size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].name, members[i].name);
    EXPECT_EQ(again[i].offset, members[i].offset);
    EXPECT_EQ(again[i].size, members[i].size);
  }
  for (const char* other : {R"([1,{"a":1}])", R"("x")", "{}", "null"}) {
    // The entry put in beforehand has to be gone afterwards: a text without top-level members
    // empties the list instead of leaving an old report in it.
    members = {{"stale", 0, 0}};
    ASSERT_TRUE(Canonicalize(other, out, &members)) << other;
    EXPECT_TRUE(members.empty()) << other;
  }
}

// Objects of many members in any order, duplicates among them, and names that
// share their first bytes or end in NUL bytes: Canonicalize orders them as the
// value's map does.
TEST(CanonicalizeTest, OrdersLargeObjectsAsTheReaderDoes) {
  std::vector<std::string> names;
  // Since 7919 shares no factor with 1000, the 300 names differ from each other and come in a
  // scattered order: member0, member919, member838 and so on.
  for (int i = 0; i < 300; ++i) names.push_back("member" + std::to_string(i * 7919 % 1000));
  // The doubled backslash puts the escape into the JSON text, and only reading it makes a NUL.
  // "abcdefg" and the same name with a NUL would look equal to a comparison that pads short names
  // with zero bytes, and "abcdefgh" fills exactly eight.
  for (const char* name : {"abcdefgh", "abcdefg", "abcdefgh\\u0000", "abcdefg\\u0000", "abcdefghij",
                           "abcdefghi", "", "\\u0000", "member1"}) {
    names.push_back(name);
  }
  std::vector<std::string> texts;
  for (int order = 0; order < 3; ++order) {
    std::vector<std::string> listed = names;
    // Sorting through the reverse iterators gives descending order. Together with the scattered
    // and the ascending list this covers input that needs much, total or no reordering.
    if (order == 1) std::sort(listed.rbegin(), listed.rend());
    if (order == 2) std::sort(listed.begin(), listed.end());
    std::string text = "{";
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (i > 0) text += ",";
      // The value is the member's place in the list, so a name paired with another member's value
      // shows up in the output.
      text += "\"" + listed[i] + "\":" + std::to_string(i);
    }
    texts.push_back(text + "}");
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    std::string out;
    std::vector<MemberSpan> members;
    ASSERT_TRUE(Canonicalize(text, out, &members));
    // The value read from the same text is the reference, as its map decides the order that
    // Canonicalize has to reproduce.
    const Value read = Unmarshal(text).value();
    EXPECT_EQ(out, mustMarshal(read));
    ASSERT_EQ(members.size(), read.size());
    std::size_t i = 0;
    // The members must come in the map's order and not just be the right set, hence the comparison
    // one by one.
    for (const auto& [name, value] : read.items()) EXPECT_EQ(members[i++].name, name);
  }
}

// Strings are scanned several bytes at a time: every byte that ends a plain
// run (a quote, an escape, a control character, a non-ASCII character, valid or
// not, and what the writer escapes) is found wherever it falls in the scan, in a
// value and in a name, up to the text's last byte.
TEST(UnmarshalTest, FindsEveryKindOfByteAtEveryPlaceInAString) {
  struct Kind {
    std::string written;  // as it stands in the text
    std::string decoded;  // what it reads as; empty: an error
  };
  // The last four rows are errors: two raw control characters, a byte that is never valid in
  // UTF-8, and a lead byte followed by no continuation, as what comes next is a "y" or the closing
  // quote.
  const Kind kinds[] = {
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\\u00e9", "\xC3\xA9"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},
      {"<", "<"},
      {"&", "&"},
      {"\x7f", "\x7f"},
      {"\n", ""},
      {"\x1f", ""},
      {"\xff", ""},
      {"\xC3", ""},
  };
  for (const Kind& kind : kinds) {
    // Up to 18 plain bytes, with the special one at each place among them, go past two groups of
    // eight and a remainder. This makes 190 placements, and with 12 kinds and 2 texts 4560
    // documents.
    for (std::size_t size = 0; size <= 18; ++size) {
      for (std::size_t at = 0; at <= size; ++at) {
        const std::string before(at, 'x');
        const std::string after(size - at, 'y');
        const std::string string = "\"" + before + kind.written + after + "\"";
        // The second text uses the same string as a member name, where the scan must behave the
        // same.
        for (const std::string& text : {string, "{" + string + ":1}"}) {
          SCOPED_TRACE(testing::Message() << "size " << size << " at " << at << ": " << text);
          const auto read = Unmarshal(text);
          const bool valid = Validate(text).has_value();
          std::string canonical;
          const bool canonicalized = Canonicalize(text, canonical).has_value();
          // The three ways of reading must agree on the refusal. The rest of the body is skipped,
          // as there is no value to compare.
          if (kind.decoded.empty()) {
            EXPECT_FALSE(read.has_value());
            EXPECT_FALSE(valid);
            EXPECT_FALSE(canonicalized);
            continue;
          }
          ASSERT_TRUE(read.has_value()) << read.error().Message();
          const std::string expected = before + kind.decoded + after;
          if (read->is_string()) {
            EXPECT_EQ(read->get<std::string>(), expected);
          } else {
            ASSERT_TRUE(read->is_object());
            EXPECT_TRUE(read->contains(expected));
          }
          EXPECT_TRUE(valid);
          ASSERT_TRUE(canonicalized);
          // Compared with the writer's text and not with the input, since "<", "&" and the line
          // separator are read as they stand but written as escapes.
          EXPECT_EQ(canonical, mustMarshal(*read));
        }
      }
    }
  }
}

// A RawJSON value is written as its text, wherever it sits.
TEST(RawJSONTest, WrittenAsItsText) {
  Value record{{"b", RawJSON(R"({"x":[1,2]})")}, {"a", 1}};
  EXPECT_TRUE(IsRawJSON(record["b"]));
  // Raw text has to be told apart from an ordinary binary value, which the writer refuses, and
  // from a string, which it would quote and escape.
  EXPECT_FALSE(IsRawJSON(Value::binary({1, 2})));
  EXPECT_FALSE(IsRawJSON(Value("text")));
  EXPECT_EQ(mustMarshal(record), R"({"a":1,"b":{"x":[1,2]}})");
  // The count has to take the raw text at its own length, without quotes or escapes, to agree with
  // the writer.
  EXPECT_EQ(EncodedSize(record, 1000), mustMarshal(record).size());
  // Any other binary value still cannot be written.
  auto other = Marshal(Value{{"b", Value::binary({1, 2})}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "json: unsupported type: binary");
}

TEST(UnmarshalTest, MalformedInputIsAClearError) {
  // Several rows are accepted by more lenient readers: a comment, NaN, single quotes, a trailing
  // comma, a leading zero. Where a NUL is part of the text the length is given, so that the bytes
  // behind it are seen. The 100000 open brackets must end in an error and not exhaust the stack.
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[1,]",
      R"({"a":})",
      R"({"a" 1})",
      "tru",
      "nul",
      R"("abc)",
      "01",
      "1.",
      "NaN",
      "1e400",
      "1 2",
      "{}x",
      "\"\xff\"",
      "\"a\nb\"",
      R"("\x")",
      R"({'a':1})",
      "/* c */ 1",
      std::string(100000, '['),
      std::string("[1,\0]", 5),
      std::string("8\0x", 3),  // nothing may follow the value, not even after a NUL
      R"("\ud800")",           // high surrogate alone
      R"("\ud800\u0041")",     // followed by no low surrogate
      R"("\udc00")",           // low surrogate alone
      R"("\u12")",             // short escape
      "\"\xC0\x80\"",          // overlong encoding
      "\"\xED\xA0\x80\"",      // surrogate encoded in UTF-8
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xE4\xB8\"",          // cut sequence
      "-",
      "-a",
      "1e",
      ".5",
      "[1 2]",
      R"({"a":1 "b":2})",
      R"({1:2})",
  };
  for (const std::string& text : cases) {
    auto v = Unmarshal(text);
    // Only the first 40 bytes are shown, since one of the texts is 100000 bytes long.
    ASSERT_FALSE(v.has_value()) << text.substr(0, 40);
    // Searching backwards from position 0 finds the prefix only at the very start, so this is a
    // test for "begins with". The prefix has 6 characters, and the next line asks for something
    // after it.
    EXPECT_EQ(v.error().Message().rfind("json: ", 0), 0u) << v.error().Message();
    EXPECT_GT(v.error().Message().size(), 6u);
    // The check without building and Canonicalize refuse it with the same error.
    auto checked = Validate(text);
    ASSERT_FALSE(checked.has_value()) << text.substr(0, 40);
    // The whole message is compared, offset included, so a caller may switch from one function to
    // the other without a change in what is reported.
    EXPECT_EQ(checked.error().Message(), v.error().Message());
    std::string out;
    auto canonical = Canonicalize(text, out);
    ASSERT_FALSE(canonical.has_value()) << text.substr(0, 40);
    EXPECT_EQ(canonical.error().Message(), v.error().Message());
  }
}

TEST(ValidateTest, AcceptsWhatUnmarshalReads) {
  const std::string cases[] = {
      "null",
      " \t\r\n1 ",
      "\xEF\xBB\xBF{}",
      "-0",
      "1e-400",
      R"({"a":[1,2.5e3,{"b":"\u00e9\ud83d\ude00\n"}],"a":true,"c":false})",
      "\"\xE5\x90\x8D\"",
      std::string(1000, '[') + std::string(1000, ']'),
  };
  // Unmarshal goes first to show that the text belongs in this list; only then is the acceptance
  // of the other two worth checking.
  for (const std::string& text : cases) {
    ASSERT_TRUE(Unmarshal(text).has_value()) << text.substr(0, 40);
    auto checked = Validate(text);
    EXPECT_TRUE(checked.has_value()) << text.substr(0, 40) << ": " << checked.error().Message();
    std::string out;
    ASSERT_TRUE(Canonicalize(text, out)) << text.substr(0, 40);
    EXPECT_EQ(out, mustMarshal(Unmarshal(text).value())) << text.substr(0, 40);
  }
}

// The error names where the text went wrong, never the text: a malformed
// document may hold a token or a password.
TEST(UnmarshalTest, ErrorsNameTheOffsetNotTheText) {
  auto v = Unmarshal(R"({"token":"s3cr3t-value)");
  ASSERT_FALSE(v.has_value());
  // The opening quote of the value is at offset 9 and its 12 characters fill 10 to 21, so the
  // input ends at 22. The message reports that place and repeats nothing of the value.
  EXPECT_EQ(v.error().Message(), "json: syntax error at offset 22: unexpected end of input");
  auto w = Unmarshal(R"({"token":"s3cr3t" x})");
  ASSERT_FALSE(w.has_value());
  // Offset 18 is the stray x: the string closes at 16 and a space follows at 17. The message says
  // what was expected and does not quote what was found.
  EXPECT_EQ(w.error().Message(),
            "json: syntax error at offset 18: expected ',' or '}' after a member");
}

TEST(UnmarshalTest, NestingDepthLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 1000 levels are the most the reader takes, and one more is refused, so both sides of the limit
  // are tested.
  auto ok = Unmarshal(nested(1000));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto too_deep = Unmarshal(nested(1001));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().Message().find("depth"), std::string::npos);

  // A parsed document wrapped in more levels can still be written; a value built
  // in code far deeper than that is refused instead of overflowing the stack.
  Value wrapped = std::move(*ok);
  // Adds 500 levels to the 1000 that were read. The writer must therefore allow more depth than
  // the reader, or a document that was accepted could not be sent on inside another.
  for (int i = 0; i < 500; ++i) wrapped = Value::object({{"v", std::move(wrapped)}});
  EXPECT_TRUE(Marshal(wrapped).has_value());
  Value deep = Value::array();
  // Each round moves the value into a new array around it, so the depth grows by one without
  // copying what is inside.
  for (int i = 0; i < 5000; ++i) deep = Value::array({std::move(deep)});
  auto refused = Marshal(deep);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Message().find("depth"), std::string::npos);
}

TEST(UnmarshalObjectTest, NullObjectsAndOtherValues) {
  // A null counts as an object without members, so a caller need not treat it apart from {}. Other
  // values that are not objects are errors, as is malformed text.
  auto null = UnmarshalObject(" null ");
  ASSERT_TRUE(null.has_value());
  EXPECT_TRUE(null->empty());

  auto object = UnmarshalObject(R"({"n":1,"s":"x"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->size(), 2u);
  EXPECT_EQ(object->at("n").get<double>(), 1.0);

  for (const char* text : {"[1]", "1", R"("x")", "true", "", "{"}) {
    auto r = UnmarshalObject(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
  // The message names the kind of value found, which tells a wrong type from broken syntax.
  EXPECT_NE(UnmarshalObject("[1]").error().Message().find("array"), std::string::npos);
}

TEST(EncoderTest, OneValuePerLine) {
  std::ostringstream out;
  Encoder enc = NewEncoder(out);
  ASSERT_TRUE(enc.Encode(Value::object({{"a", "<x>"}})).has_value());
  ASSERT_TRUE(enc.Encode(Value(2.0)).has_value());
  // Applies from the next value on; the two already written stay compact.
  enc.SetIndent("", " ");
  ASSERT_TRUE(enc.Encode(Value::object({{"k", Value::array({1.0})}})).has_value());
  // The failed value must leave nothing in the stream, not even a line end: the expected output
  // below stops after the indented object.
  EXPECT_FALSE(enc.Encode(Value(NAN)).has_value());
  EXPECT_EQ(out.str(), "{\"a\":\"\\u003cx\\u003e\"}\n2\n{\n \"k\": [\n  1\n ]\n}\n");
}

TEST(DecoderTest, ConsecutiveValues) {
  // Brackets and an escaped quote inside strings must not be taken for the end of a value, and
  // values may touch, as true and the object after it do. The blanks at the end test that trailing
  // space is not mistaken for one more value.
  std::istringstream in(R"({"a":"}\"{"} [2, [3]] "s]" 4 -0 null true{"b":1})"
                        "\n  ");
  Decoder dec = NewDecoder(in);
  const char* want[] = {R"({"a":"}\"{"})", "[2,[3]]", R"("s]")", "4", "-0", "null", "true",
                        R"({"b":1})"};
  for (const char* w : want) {
    ASSERT_TRUE(dec.More()) << w;
    auto v = dec.Decode();
    ASSERT_TRUE(v.has_value()) << w << ": " << v.error().Message();
    EXPECT_EQ(mustMarshal(*v), w);
  }
  // More has to look past the line end and the blanks to see that nothing is left. Decode then
  // reports "EOF", which is how a caller knows the end from a malformed value.
  EXPECT_FALSE(dec.More());
  auto end = dec.Decode();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().Message(), "EOF");
}

TEST(DecoderTest, MalformedValuesAreErrorsAndDoNotStall) {
  // Each failed call has to get past the text it refused, or a loop over the stream would meet the
  // same error for ever. The array is skipped as a whole; otherwise its 2 or its bracket would be
  // met before the 3.
  std::istringstream in(R"({"a":} ] [1 2] 3)");
  Decoder dec = NewDecoder(in);
  EXPECT_FALSE(dec.Decode().has_value());  // {"a":}
  EXPECT_FALSE(dec.Decode().has_value());  // stray ]
  EXPECT_FALSE(dec.Decode().has_value());  // [1 2]
  auto three = dec.Decode();
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->get<double>(), 3.0);

  std::istringstream cut(R"({"a":[1,2)");
  Decoder dec2 = NewDecoder(cut);
  auto r = dec2.Decode();
  ASSERT_FALSE(r.has_value());
  // A value cut off in the middle must not look like a regular end, or a reader would take a
  // broken stream for a complete one.
  EXPECT_NE(r.error().Message(), "EOF");
}

}  // namespace
}  // namespace fennick::json
