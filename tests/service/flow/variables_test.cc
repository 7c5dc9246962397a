// Variables read from a text decode a member when a path first names it; they
// must answer every path as the whole decoded document does.
#include "service/flow/variables.h"

#include <gtest/gtest.h>

#include <string>

#include "service/util/json/json.h"

namespace fennick::flow {
namespace {

// Out of order, spaced, with a duplicate, names with dots and escapes.
constexpr char kText[] = R"( {"z": {"b": [10, {"c": "deep"}], "a": null, "t": "x\ty"},
  "#project": "p1", "a.b": {"c": 3}, "\u0061": 1, "field": "x", "fiel": 2,
  "#$user": {"id": "u1"}, "a": 1.50, "empty": {},
  "q": {"x\"y": 2, "<b>": 1, "c": [1, {"d": "e"}, []], "m": {"n": {"o": [true]}}}} )";

// The value a selection stands for; null for nothing.
json::Value selected(const Variables::Selection& selection) {
  if (selection.text()) return json::Value(std::string(*selection.text()));
  return selection.value() != nullptr ? *selection.value() : json::Value();
}

TEST(VariablesTest, ReadMemberByMemberAnswersAsDecodedWhole) {
  const Variables whole(json::Unmarshal(kText).value());
  const char* paths[] = {
      "#project",
      "a",
      "z",
      "z.b",
      "z.b.1.c",
      "z.b.0",
      "z.a",
      "z.b.2",
      "a\\.b",
      "a\\.b.c",
      "a.b",
      "#$user.id",
      "missing",
      "missing.x",
      "",
      "z.",
      "fi*",
      "f?el",
      "*",
      "z.*",
      "?",
      "fiel",
      "empty",
      "empty.x",
      "\\#project",
      "a\\",
      // Inside a member, walked in its text: names written with escapes,
      // arrays, names before and after every member, values that hold no names.
      "q.<b>",
      "q.x\"y",
      "q.c.1.d",
      "q.c.01.d",
      "q.c.2",
      "q.c.2.0",
      "q.c.3",
      "q.c.x",
      "q.a",
      "q.zz",
      "q.m.n.o.0",
      "q.m.n.o.1",
      "q.m.n.p",
      "a.x",
      "#project.0",
      "q.c.1.*",
      "q.m.",
      "z.t",
  };
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    // A fresh reading for each path, so that the path is the first to name its member.
    auto read = Variables::Read(kText);
    ASSERT_TRUE(read) << read.error().Message();
    const jsonpath::Result lazy = read->Get(path);
    const jsonpath::Result eager = whole.Get(path);
    EXPECT_EQ(lazy.Exists(), eager.Exists());
    EXPECT_EQ(lazy.Raw(), eager.Raw());
    // A selection (given as a text, a value of its own or a kept value) says
    // the same, on a fresh reading and on one that has kept the value already.
    auto fresh = Variables::Read(kText);
    ASSERT_TRUE(fresh);
    for (const Variables* variables : {&*fresh, &*read}) {
      EXPECT_EQ(selected(variables->Select(path)), eager.Exists() ? eager.Value() : json::Value())
          << (variables == &*read ? "kept" : "fresh");
      EXPECT_EQ(variables->Select(path).found(), eager.Exists());
    }
  }
  // And one reading asked every path in turn.
  auto read = Variables::Read(kText);
  ASSERT_TRUE(read);
  for (const char* path : paths) EXPECT_EQ(read->Get(path).Raw(), whole.Get(path).Raw()) << path;
  EXPECT_EQ(read->document(), whole.document());
}

// Selections keep nothing, so a path asked many times walks its member's text
// each time until the member is decoded; the answers stay the same throughout,
// and a text selected before stays valid after the member is decoded.
TEST(VariablesTest, RepeatedSelectionsAnswerTheSameBeforeAndAfterTheMemberIsDecoded) {
  auto read = Variables::Read(kText);
  ASSERT_TRUE(read);
  const Variables::Selection first = read->Select("z.b.1.c");
  ASSERT_TRUE(first.text());
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(selected(read->Select("z.b.1.c")), "deep");
    EXPECT_EQ(selected(read->Select("z.b.0")), 10.0);
    EXPECT_EQ(selected(read->Select("q.m.n.o.0")), true);
    EXPECT_FALSE(read->Select("z.b.5").found());
  }
  EXPECT_EQ(*first.text(), "deep");
  EXPECT_EQ(read->document(), json::Unmarshal(kText).value());
}

TEST(VariablesTest, FoundValuesStayWhereTheyAre) {
  auto read = Variables::Read(kText);
  ASSERT_TRUE(read);
  const json::Value* project = read->Find("#project");
  const json::Value* deep = read->Find("z.b.1.c");
  ASSERT_NE(project, nullptr);
  ASSERT_NE(deep, nullptr);
  // Decoding the other members, one by one and then all, moves neither.
  EXPECT_NE(read->Find("field"), nullptr);
  EXPECT_NE(read->Find("f*"), nullptr);
  EXPECT_EQ(read->document().size(), 9u);
  EXPECT_EQ(read->Find("#project"), project);
  EXPECT_EQ(read->Find("z.b.1.c"), deep);
  EXPECT_EQ(*project, "p1");
  EXPECT_EQ(*deep, "deep");
}

TEST(VariablesTest, ReleasedAsTheirTextInTheCodecsForm) {
  auto read = Variables::Read(kText);
  ASSERT_TRUE(read);
  (void)read->Get("a");
  const json::Value released = std::move(*read).Release();
  ASSERT_TRUE(json::IsRawJSON(released));
  EXPECT_EQ(json::Marshal(released).value(), json::Marshal(json::Unmarshal(kText).value()).value());

  auto none = Variables::Read(" null ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Get("a").Exists());
  EXPECT_EQ(json::Marshal(std::move(*none).Release()).value(), "{}");

  // Variables decoded beforehand are handed over as they are.
  const json::Value document{{"k", 1}};
  EXPECT_EQ(Variables(document).Release(), document);
}

TEST(VariablesTest, TextsThatAreNoObjectFailAsTheObjectReaderFails) {
  for (const char* text : {"[1,2]", "\"text\"", "12", "true", "{\"a\":", "", "{} x"}) {
    SCOPED_TRACE(text);
    auto read = Variables::Read(text);
    ASSERT_FALSE(read);
    auto object = json::UnmarshalObject(text);
    ASSERT_FALSE(object);
    EXPECT_EQ(read.error().Message(), object.error().Message());
  }
  // Parse keeps answering from such texts as a query of the text would.
  EXPECT_EQ(Variables::Parse("[5,6]").Get("1").Raw(), "6");
  EXPECT_FALSE(Variables::Parse("{\"a\":").Get("a").Exists());
}

}  // namespace
}  // namespace fennick::flow
