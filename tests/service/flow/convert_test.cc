#include "service/flow/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/util/json/json.h"
#include "tests/service/flow/flow_test_support.h"
#include "tests/support/flow/mock_platform.h"

namespace fennick::flow {
namespace {

using ::testing::_;
using ::testing::StrictMock;

// The job's variables as the pipeline re-encodes them (1.0 is written as 1).
constexpr std::string_view kVariables =
    R"({"#project":"p1","a":5,"b":true,"big":1e21,"f":1.5,"l":[1,2],"n":null,)"
    R"("o":{"k":1},"s":"x","t":"${a}","w":"wide value","x":1.0,"名字":"名"})";

class ConvertTest : public ::testing::Test {
 protected:
  // No case here reaches the platform: every path is answered by the variables or
  // fails before a request.
  StrictMock<MockPlatform> platform_;
  Variables variables_ = Variables::Parse(kVariables);
};

struct SubstitutionCase {
  std::string text;
  json::Value want;
};

TEST_F(ConvertTest, SubstitutesTexts) {
  const SubstitutionCase cases[] = {
      // A lone template gives the typed value.
      {"${a}", 5.0},
      {"${s}", "x"},
      {"${o}", json::Value{{"k", 1.0}}},
      {"${l}", json::Value::array({1.0, 2.0})},
      {"${b}", true},
      {"${n}", nullptr},
      {"${#project}", "p1"},
      {"${名字}", "名"},
      // Anything around it makes a text of the text forms.
      {"v=${a}", "v=5"},
      {"v=${x}", "v=1"},
      {"v=${f}", "v=1.5"},
      {"${big}!", "1000000000000000000000!"},
      {"${l}!", "[1,2]!"},
      {"${o}!", R"({"k":1}!)"},
      {"${n}!", "!"},
      {"${b}/${s}", "true/x"},
      {"${a}${s}", "5x"},
      {"${a}-${a}", "5-5"},
      {"${a}\n${s}", "5\nx"},
      // Several templates: each replaces all its occurrences in the text as the
      // earlier ones left it, whether its value is shorter or longer than it.
      {"${s}.${a}.${s}.${a}", "x.5.x.5"},
      {"${a}+${s}+${a}+${w}+${s}", "5+x+5+wide value+x"},
      {"${w}|${a}|${w}|${a}", "wide value|5|wide value|5"},
      {"${o}/${a}/${o}", R"({"k":1}/5/{"k":1})"},
      {"${名字}${a}${名字}", "名5名"},
      // Text that a template puts in is searched by the later ones.
      {"${t}-${a}", "5-5"},
      {"${t}${w}${a}", "5wide value5"},
      // A lone template that occurs twice: every occurrence is replaced.
      {"${a}${a}", "55"},
      // Leading "$" and "{" are stripped as a set from a lone template.
      {"${{a}}", "5}"},
      {"${$s}", "x"},
      // No template: unchanged.
      {"plain", "plain"},
      {"", ""},
      {"${}", "${}"},
      {"${a", "${a"},
      {"$a}", "$a}"},
      {"${a\n}", "${a\n}"},
  };
  for (const SubstitutionCase& c : cases) {
    auto got = TemplateVariableFlowBytes(platform_, c.text, variables_);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
    EXPECT_EQ(got->type(), c.want.type()) << c.text;
  }
}

TEST_F(ConvertTest, SubstitutionErrors) {
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"${missing}", "执行运算的变量不存在"},
      {"v=${missing}", "执行运算的变量不存在"},
      // Several templates: a path the variables lack goes to the lookups, which
      // reject a single-element path.
      {"x${missing}${a}", "配置格式不正确"},
      // The many-template strip keeps a leading "$", which then misses.
      {"${$a}${s}", "配置格式不正确"},
      // A lone path holding "#$" inside an element goes to the lookups too.
      {"${a#$b}", "查询数据库数据错误: 配置格式不正确"},
      {"${#$group}", "查询数据库数据错误: 配置格式不正确"},
  };
  for (const auto& c : cases) {
    auto got = TemplateVariableFlowBytes(platform_, c.text, variables_);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Message(), c.error) << c.text;
  }
}

TEST_F(ConvertTest, WalksNestedValuesAndLeavesKeys) {
  auto config =
      json::Unmarshal(R"({"${a}":"${s}","list":["${a}",{"deep":["v=${b}",["${o}"]]},3,true,null],)"
                      R"("num":2,"flag":false,"none":null,"text":"no template"})");
  ASSERT_TRUE(config.has_value());
  auto got = ConvertVariable(platform_, kVariables, *config);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto want = json::Unmarshal(R"({"${a}":"x","list":[5,{"deep":["v=true",[{"k":1}]]},3,true,null],)"
                              R"("num":2,"flag":false,"none":null,"text":"no template"})");
  EXPECT_EQ(*got, *want);
}

TEST_F(ConvertTest, ScalarConfigurations) {
  EXPECT_EQ(ConvertVariable(platform_, kVariables, "${a}").value(), json::Value(5.0));
  EXPECT_EQ(ConvertVariable(platform_, kVariables, 7.0).value(), json::Value(7.0));
  EXPECT_EQ(ConvertVariable(platform_, kVariables, nullptr).value(), json::Value());
}

TEST_F(ConvertTest, ErrorsNameTheFailedText) {
  const struct {
    std::string config;
    std::string error;
  } cases[] = {
      {R"({"k":"${missing}"})", "替换变量数据错误: 执行运算的变量不存在"},
      {R"({"k":["ok","x${missing}${a}"]})", "替换变量数据错误: 配置格式不正确"},
      {R"({"a":{"b":{"c":"${#$user}"}}})", "替换变量数据错误: 查询数据库数据错误: 配置格式不正确"},
  };
  for (const auto& c : cases) {
    auto got = ConvertVariable(platform_, kVariables, json::Unmarshal(c.config).value());
    ASSERT_FALSE(got.has_value()) << c.config;
    EXPECT_EQ(got.error().Message(), c.error) << c.config;
  }
}

TEST_F(ConvertTest, DeeplyNestedConfigurationDoesNotExhaustTheStack) {
  json::Value config = "${a}";
  for (int i = 0; i < 200000; ++i) config = json::Value::array({std::move(config)});
  auto got = ConvertVariable(platform_, variables_, std::move(config));
  ASSERT_TRUE(got.has_value());
  const json::Value* inner = &*got;
  while (inner->is_array()) inner = &(*inner)[0];
  EXPECT_EQ(*inner, json::Value(5.0));
}

// Values that hold further templates are expanded again by the later templates
// of the same text; sixteen-fold at each of eight steps would reach 4 GiB.
TEST_F(ConvertTest, TextThatWouldGrowWithoutBoundIsRefused) {
  json::Value variables = json::Value::object();
  std::string config;
  const std::string names = "abcdefgh";
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string value;
    for (int copy = 0; copy < 16; ++copy) {
      value += i + 1 < names.size() ? "${" + names.substr(i + 1, 1) + "}" : "xxxxxxxx";
    }
    variables[names.substr(i, 1)] = value;
    config += "${" + names.substr(i, 1) + "}";
  }
  auto got = ConvertVariable(platform_, json::Marshal(variables).value(), json::Value(config));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "替换变量数据错误: substituted data would exceed 16777216 bytes");

  // Two steps of the same growth stay well within the limit.
  auto small =
      ConvertVariable(platform_, json::Marshal(variables).value(), json::Value("${g}${h}"));
  ASSERT_TRUE(small.has_value()) << small.error().Message();
  EXPECT_EQ(small->get<std::string>().size(), 16u * 16u * 8u + 16u * 8u);
}

// Variables with a 1000-byte text, an object holding it and a number.
class BudgetTest : public ::testing::Test {
 protected:
  static json::Value variablesDocument() {
    return json::Value{{"s", std::string(1000, 'x')},
                       {"o", json::Value{{"k", std::string(1000, 'x')}}},
                       {"n", 5.0}};
  }

  StrictMock<MockPlatform> platform_;
  Variables variables_{variablesDocument()};
};

// Every byte a job's substitution produces is charged to one budget, across all
// of its texts: a lone template its value's text length, each replacement the
// whole text it builds. A job within the budget converts exactly as without
// one; one byte less fails the job.
TEST_F(BudgetTest, ChargesEveryProducedByteOfTheJob) {
  const std::size_t object_size = json::Marshal(variablesDocument()["o"]).value().size();
  json::Value lone_copies = json::Value::array();
  for (int i = 0; i < 10; ++i) lone_copies.push_back("${s}");
  const struct {
    std::string name;
    json::Value config;
    std::size_t produced;
  } cases[] = {
      {"lone templates of one variable", lone_copies, 10 * 1000},
      {"lone object", "${o}", object_size},
      {"lone number", "${n}", 1},
      {"one template in a text", "<${s}>", 1002},
      {"one template twice in a text", "${s}|${s}", 2001},
      // "${s}" replaced at once in both places; the second finds nothing left.
      {"several templates", "${s}-${s}-${n}", 2006 + 2003},
      {"nested texts", json::Value{{"a", json::Value::array({"${s}", {{"c", "${s}!"}}})}},
       1000 + 1001},
      {"texts without templates", json::Value::array({"plain", "${", "x}"}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unlimited = ConvertVariable(platform_, variables_, c.config);
    ASSERT_TRUE(unlimited.has_value()) << unlimited.error().Message();
    auto exact = ConvertVariable(platform_, variables_, c.config, {c.produced});
    ASSERT_TRUE(exact.has_value()) << exact.error().Message();
    EXPECT_EQ(json::Marshal(*exact).value(), json::Marshal(*unlimited).value());
    if (c.produced == 0) continue;
    auto over = ConvertVariable(platform_, variables_, c.config, {c.produced - 1});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().Message(), "替换变量数据错误: substituted data would exceed " +
                                          std::to_string(c.produced - 1) + " bytes");
  }
}

// Many lone copies of one large variable: each is a typed copy of the value, so
// together they pass the default budget and the job fails instead of holding
// them all.
TEST_F(BudgetTest, ManyLoneCopiesOfALargeVariableFail) {
  Variables variables(json::Value{{"a", std::string(1 << 20, 'a')}});
  json::Value config = json::Value::array();
  for (int i = 0; i < 40; ++i) config.push_back(json::Value{{"v", "${a}"}});
  auto got = ConvertVariable(platform_, variables, config);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "替换变量数据错误: substituted data would exceed " +
                                       std::to_string(kMaxSubstitutedBytes) + " bytes");
  // Sixteen copies of 1 MiB fill the budget exactly.
  json::Value fits = json::Value::array();
  for (int i = 0; i < 16; ++i) fits.push_back(json::Value{{"v", "${a}"}});
  EXPECT_TRUE(ConvertVariable(platform_, variables, fits).has_value());
}

// A text that repeats one template many times among other text: it is replaced
// in one pass and the repetitions after it find nothing left, without building
// the text again for each.
TEST_F(BudgetTest, RepeatedTemplateBuildsTheTextOnce) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "${n}, ";
  text += "${s}";
  std::string want;
  for (int i = 0; i < 20000; ++i) want += "5, ";
  want += std::string(1000, 'x');
  // Two texts are built: one per distinct template.
  const std::size_t produced = (want.size() - 1000 + 4) + want.size();
  auto got = ConvertVariable(platform_, variables_, json::Value(text), {produced});
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, json::Value(want));
}

TEST_F(ConvertTest, VariablesThatAreNotJsonAnswerNothing) {
  auto got = ConvertVariable(platform_, "{not json", json::Value("${a}"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "替换变量数据错误: 执行运算的变量不存在");
}

TEST_F(ConvertTest, TimeLookupUnlessTheVariablesHoldIt) {
  std::string before = testing_support::hostLocalNow();
  auto got = TemplateVariableFlowBytes(platform_, "${#$time}", variables_);
  std::string after = testing_support::hostLocalNow();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(got->is_string());
  EXPECT_THAT(got->get<std::string>(), ::testing::AnyOf(before, after));

  Variables with_time = Variables::Parse(R"({"#$time":"from variables"})");
  EXPECT_EQ(TemplateVariableFlowBytes(platform_, "${#$time}", with_time).value(),
            json::Value("from variables"));
}

struct PatternCase {
  std::string text;
  std::vector<std::string> matches;
};

TEST(TemplatePattern, FindsShortestMatchesLeftToRight) {
  const PatternCase cases[] = {
      {"${a}", {"${a}"}},
      {"${a}${b}", {"${a}", "${b}"}},
      {"x ${a} y ${a} z", {"${a}", "${a}"}},
      {"$${a}", {"${a}"}},
      {"${a}}", {"${a}"}},
      {"${${a}}", {"${${a}"}},
      // The first path character may be "}" itself.
      {"${}}", {"${}}"}},
      {"${}", {}},
      {"${", {}},
      {"x${a", {}},
      {"${a.b.c}", {"${a.b.c}"}},
      {"${名字}", {"${名字}"}},
      // Only "\n" breaks a line; the pattern never spans one.
      {"${a\n}${b}", {"${b}"}},
      {"${\n}", {}},
      {"${\r}", {"${\r}"}},
      {"${${${${ no close", {}},
      {"${${${\n${c}", {"${c}"}},
  };
  for (const PatternCase& c : cases) {
    std::vector<std::string> got;
    for (std::string_view match : Reg.FindAll(c.text)) got.emplace_back(match);
    EXPECT_EQ(got, c.matches) << c.text;
  }
}

TEST(TrimSymbol, StripsDelimiterCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"${a}", "a"},   {"${{a}}", "a"}, {"${$a}", "a"},    {"${a}}}", "a"},
      {"${}}", ""},    {"$", ""},       {"${a}b}", "a}b"}, {"${#$user.name}", "#$user.name"},
      {"${a$}", "a$"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSymbol(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fennick::flow
