// Reading and writing a job-sized document (about 10 KB: nested node
// configuration, Chinese texts, numbers), beside the library's own parse and dump
// of the same text as a yardstick.
#include <benchmark/benchmark.h>

#include <string>

#include "service/util/json/json.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick::json {
namespace {

std::string jobDocument(bool with_negative_fraction = false) {
  Value fields = Value::array();
  for (int i = 0; i < 40; ++i) {
    fields.push_back(Value::object({
        {"id", strfmt::Format("field-%d", i)},
        {"name", strfmt::Format("巡检项目 %d <必填> & 备注", i)},
        {"value", "${#$asset.attributes.temperature}"},
        {"min", -10.5 + i},
        {"max", 1e6 * i},
        {"required", i % 2 == 0},
        {"options", Value::array({"正常", "异常", "未检"})},
        {"extra", nullptr},
    }));
  }
  Value doc = Value::object({
      {"#project", "5f7d1c2e9a1b2c3d4e5f6a7b"},
      {"form", Value::object({{"title", "设备巡检工单"}, {"fields", fields}})},
      {"assignee", Value::object({{"users", Value::array({"u1", "u2"})}, {"dept", "d1"}})},
  });
  // A number such as -0.25 makes the reader watch for a negative zero.
  if (with_negative_fraction) doc["offset"] = -0.25;
  return Marshal(doc).value();
}

void BM_Unmarshal(benchmark::State& state) {
  const std::string text = jobDocument();
  for (auto _ : state) {
    auto v = Unmarshal(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["doc_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Unmarshal);

void BM_UnmarshalNegativeFraction(benchmark::State& state) {
  const std::string text = jobDocument(true);
  for (auto _ : state) {
    auto v = Unmarshal(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_UnmarshalNegativeFraction);

void BM_Marshal(benchmark::State& state) {
  const std::string text = jobDocument();
  const Value v = Unmarshal(text).value();
  for (auto _ : state) {
    auto out = Marshal(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Marshal);

// Building the same tree by copying it: the allocation cost that any reader into
// this value type pays, whatever its parsing speed.
void BM_CopyTree(benchmark::State& state) {
  const Value doc = Unmarshal(jobDocument()).value();
  for (auto _ : state) {
    Value copy = doc;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyTree);

void BM_LibraryParse(benchmark::State& state) {
  const std::string text = jobDocument();
  for (auto _ : state) {
    auto v = Value::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibraryParse);

void BM_LibraryDump(benchmark::State& state) {
  const Value v = Value::parse(jobDocument());
  const std::size_t size = v.dump().size();
  for (auto _ : state) {
    auto out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_LibraryDump);

void BM_FormatMessage(benchmark::State& state) {
  const Value v = Value::object({{"a", 1.5}, {"b", "text"}});
  for (auto _ : state) {
    auto s = strfmt::Format("保存任务错误: %s (%d) %v", "job failed", 42, v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatMessage);

}  // namespace
}  // namespace fennick::json
