// Template substitution cost. Variables are answered from one parsed value, so
// converting T templates over V bytes of variables costs about T + V: the grid
// below varies both and no lookup reaches the platform.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

#include "service/flow/convert.h"
#include "service/util/json/json.h"
#include "service/util/jsonpath/jsonpath.h"
#include "tests/support/flow/mock_platform.h"
#include "tests/support/jsonpath/glob_reference.h"

namespace fennick::flow {
namespace {

std::string memberName(std::size_t i) {
  std::string digits = std::to_string(i);
  return "k" + std::string(6 - digits.size(), '0') + digits;
}

// Variables of about `bytes` bytes: numbers, texts and small reference-like
// objects in turn, as a job's variables look.
struct Fixture {
  std::string text;
  std::size_t members = 0;
};

Fixture makeVariables(std::size_t bytes) {
  json::Value variables = json::Value::object();
  variables["#project"] = "p1";
  std::size_t size = 0;
  std::size_t i = 0;
  while (size < bytes) {
    json::Value value;
    switch (i % 3) {
      case 0:
        value = static_cast<double>(i) * 1.5;
        break;
      case 1:
        value = "value number " + std::to_string(i) + " of the job";
        break;
      default:
        value = {{"id", "id-" + std::to_string(i)}, {"name", "name " + std::to_string(i)}};
    }
    size += memberName(i).size() + json::Marshal(value).value().size() + 4;
    variables[memberName(i)] = std::move(value);
    ++i;
  }
  return {json::Marshal(variables).value(), i};
}

// A node configuration with `templates` templates spread over the variables: a
// lone template (typed value), one inside a text, and two in one text, in turn.
json::Value makeConfig(std::size_t templates, std::size_t members) {
  json::Value config = json::Value::object();
  json::Value& fields = config["fields"];
  fields = json::Value::array();
  std::size_t stride = members / (templates + 1) + 1;
  auto path = [&](std::size_t t) {
    std::size_t i = (t * stride) % members;
    return i % 3 == 2 ? memberName(i) + ".name" : memberName(i);
  };
  for (std::size_t t = 0; t < templates;) {
    json::Value field = json::Value::object();
    switch (t % 3) {
      case 0:
        field["value"] = "${" + path(t) + "}";
        t += 1;
        break;
      case 1:
        field["label"] = "Reading ${" + path(t) + "} at the pump";
        t += 1;
        break;
      default:
        field["label"] = "${" + path(t) + "} / ${" + path(t + 1) + "}";
        t += 2;
    }
    field["required"] = true;
    fields.push_back(std::move(field));
  }
  config["name"] = "fill in the reading";
  return config;
}

void runConvert(benchmark::State& state, bool parsed) {
  std::size_t templates = static_cast<std::size_t>(state.range(0));
  std::size_t bytes = static_cast<std::size_t>(state.range(1));
  Fixture fixture = makeVariables(bytes);
  Variables variables = Variables::Parse(fixture.text);
  json::Value config = makeConfig(templates, fixture.members);
  ::testing::StrictMock<MockPlatform> platform;
  for (auto _ : state) {
    auto converted = parsed ? ConvertVariable(platform, variables, config)
                            : ConvertVariable(platform, fixture.text, config);
    if (!converted) {
      state.SkipWithError(converted.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(converted);
  }
  state.counters["templates"] = static_cast<double>(templates);
  state.counters["variables_bytes"] = static_cast<double>(fixture.text.size());
}

// The pipeline's call: the variables text is parsed once per job.
void BM_ConvertVariable(benchmark::State& state) { runConvert(state, false); }
// Substitution alone, with the variables already parsed.
void BM_ConvertVariableParsed(benchmark::State& state) { runConvert(state, true); }

void grid(benchmark::internal::Benchmark* b) {
  for (long templates : {10, 100, 1000}) {
    for (long bytes : {1L << 10, 100L << 10, 1L << 20}) b->Args({templates, bytes});
  }
}

// A typical node: 20 templates over 10 KB of variables.
BENCHMARK(BM_ConvertVariable)->Args({20, 10 << 10})->Apply(grid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConvertVariableParsed)
    ->Args({20, 10 << 10})
    ->Apply(grid)
    ->Unit(benchmark::kMicrosecond);

// One path query on a parsed document of the given size.
void BM_PathQuery(benchmark::State& state) {
  Fixture fixture = makeVariables(static_cast<std::size_t>(state.range(0)));
  json::Value document = json::Unmarshal(fixture.text).value();
  std::string path = memberName(fixture.members / 2 / 3 * 3 + 2) + ".name";
  for (auto _ : state) {
    jsonpath::Result result = jsonpath::Get(document, path);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PathQuery)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20);

// Parse and query a text: linear in the text, what a per-template rescan would pay.
void BM_PathQueryText(benchmark::State& state) {
  Fixture fixture = makeVariables(static_cast<std::size_t>(state.range(0)));
  std::string path = memberName(fixture.members / 2 / 3 * 3 + 2) + ".name";
  for (auto _ : state) {
    jsonpath::Result result = jsonpath::Get(std::string_view(fixture.text), path);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_PathQueryText)
    ->Arg(1 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMicrosecond);

// A wildcard path against one member name, `bytes` in all: the name is "a"
// repeated (two thirds), the pattern "*", "a" repeated (one third) and "b", so
// a matcher that retries each position after the "*" walks the pattern's "a"s
// at every one of the name's first positions: pattern x name steps. At 450 KB
// this is the job that held a handler for seconds.
struct WildcardFixture {
  json::Value document;
  std::string pattern;
  std::string name;
};

WildcardFixture makeWildcard(std::size_t bytes) {
  WildcardFixture fixture;
  fixture.name.assign(bytes / 3 * 2, 'a');
  fixture.pattern = "*" + std::string(bytes / 3 - 2, 'a') + "b";
  fixture.document = json::Value::object();
  fixture.document[fixture.name] = 1;
  return fixture;
}

void BM_WildcardQuery(benchmark::State& state) {
  WildcardFixture fixture = makeWildcard(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    jsonpath::Result result = jsonpath::Get(fixture.document, fixture.pattern);
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_WildcardQuery)
    ->Arg(4 << 10)
    ->Arg(32 << 10)
    ->Arg(450 << 10)
    ->Unit(benchmark::kMicrosecond);

// The same names and patterns with a backtracking matcher, for comparison.
void BM_WildcardBacktracking(benchmark::State& state) {
  WildcardFixture fixture = makeWildcard(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    bool match = testsupport::ReferenceGlobMatch(fixture.pattern, fixture.name);
    benchmark::DoNotOptimize(match);
  }
}
BENCHMARK(BM_WildcardBacktracking)->Arg(4 << 10)->Arg(32 << 10)->Unit(benchmark::kMicrosecond);

// A "?" part after the "*" is tried at each position: its length (at most 64)
// times the name.
void BM_WildcardQuestionQuery(benchmark::State& state) {
  WildcardFixture fixture = makeWildcard(static_cast<std::size_t>(state.range(0)));
  std::string pattern = "*";
  for (int i = 0; i < 31; ++i) pattern += "a?";
  pattern += "b";
  for (auto _ : state) {
    jsonpath::Result result = jsonpath::Get(fixture.document, pattern);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_WildcardQuestionQuery)->Arg(450 << 10)->Unit(benchmark::kMicrosecond);

// A job of 600 lone copies of a 1 MiB variable: refused by the budget after the
// first sixteen, without copying the rest.
void BM_ConvertLoneCopies(benchmark::State& state) {
  ::testing::NiceMock<MockPlatform> platform;
  Variables variables(json::Value{{"a", std::string(1 << 20, 'a')}});
  json::Value config = json::Value::array();
  for (int i = 0; i < 600; ++i) config.push_back("${a}");
  for (auto _ : state) {
    auto converted = ConvertVariable(platform, variables, config);
    benchmark::DoNotOptimize(converted);
  }
}
BENCHMARK(BM_ConvertLoneCopies)->Unit(benchmark::kMillisecond);

// A job whose templates all point into one large member, each at another of its
// members (the variables read from their text on every iteration, as the
// pipeline reads them). Paths are walked in a member's text only a few times
// before the member is decoded, so the cost stays that of one decode and the
// lookups, not a scan of the member per template.
void BM_ConvertManyPathsIntoOneMember(benchmark::State& state) {
  const auto templates = static_cast<std::size_t>(state.range(0));
  json::Value big = json::Value::object();
  for (std::size_t i = 0; i < 20000; ++i) {
    big[memberName(i)] = "value number " + std::to_string(i) + " of the member";
  }
  const std::string text = json::Marshal(json::Value{{"#project", "p1"}, {"big", big}}).value();
  json::Value config = json::Value::array();
  for (std::size_t i = 0; i < templates; ++i) {
    config.push_back("${big." + memberName(i * 20000 / templates) + "}");
  }
  ::testing::StrictMock<MockPlatform> platform;
  for (auto _ : state) {
    auto converted = ConvertVariable(platform, text, config);
    if (!converted) {
      state.SkipWithError(converted.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(converted);
  }
  state.counters["variables_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ConvertManyPathsIntoOneMember)->Arg(8)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace fennick::flow
