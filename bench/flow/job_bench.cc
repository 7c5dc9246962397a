// One typical job's own work in the worker, without the network: the flow task
// pipeline with the fill-in record builder, from the job's header and variables
// texts to the encoded record. The jobs see the platform as the service does,
// through flow::ApiPlatform, over a double of the platform client that does the
// JSON work the real client does per exchange (decoding the lookups' replies,
// encoding the record and decoding the save's reply, which the platform answers
// with the record itself), so the figure is what fennick adds to the four HTTP
// exchanges of the job. The job is the one scripts/bench-e2e generates: 20
// templates (18 answered by the variables, a user and an asset lookup) over
// about 10 KB of variables.
//
// "allocs_per_job" counts the calls of the global operator new per job.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/flow/allocation_count.h"
#include "internal/app/bll/user_fillin.h"
#include "service/api/reply.h"
#include "service/flow/api_platform.h"
#include "service/flow/convert.h"
#include "service/flow/flow.h"
#include "service/flow/variables.h"
#include "service/logger/logger.h"
#include "service/util/json/json.h"
#include "tests/support/api/mock_client.h"

namespace fennick::flow {
namespace {

using ::testing::_;
using ::testing::Invoke;

// The job scripts/bench-e2e generates, its variables' members in the order
// they were set (as the engine sends them), not in the codec's order.
zeebe::Job typicalJob() {
  nlohmann::ordered_json variables = {{"#project", "bench"},
                                      {"#$user", {{"id", "u1"}, {"_tableName", "user"}}},
                                      {"#$asset", {{"id", "n1"}, {"_tableName", "node"}}}};
  char name[16];
  for (int i = 0; i < 100; ++i) {
    std::snprintf(name, sizeof name, "field%03d", i);
    variables[name] = {{"label", "measurement point " + std::to_string(i)},
                       {"value", i * 1.5},
                       {"unit", "bar"},
                       {"ok", i % 2 == 0}};
  }
  json::Value config = json::Value::object();
  for (int i = 0; i < 18; ++i) {
    std::snprintf(name, sizeof name, "field%03d", i);
    config["t" + std::to_string(i)] = std::string("${") + name + ".label} = ${" + name + ".value}";
  }
  config["owner"] = "${#$user.name}";
  config["asset"] = "${#$asset.name}";
  zeebe::Job job;
  job.Key = 2251799813685249;
  job.Type = "userFillin";
  job.ProcessInstanceKey = 2251799813685240;
  job.BpmnProcessId = "bench";
  job.ElementId = "fill_bench";
  job.Retries = 3;
  job.CustomHeaders = json::Marshal(json::Value{{"config", json::Marshal(config).value()}}).value();
  job.Variables = variables.dump();
  return job;
}

class NoJobClient : public zeebe::JobClient {
 public:
  errors::Status SendFailJob(std::int64_t, std::int32_t, const std::string& message,
                             std::chrono::milliseconds,
                             std::chrono::system_clock::time_point) override {
    return errors::Fail(errors::New("unexpected failure: " + message));
  }
};

// What the real client does with a reply body: api::DecodeReply of a 200 JSON
// reply (`written`: the request's body, when the client's writer wrote it).
errors::Status decodeInto(std::string body, json::Value* result, std::string_view written = {}) {
  api::Response response{200, {{"Content-Type", "application/json"}}, std::move(body)};
  return api::DecodeReply(response, result, written);
}

void BM_TypicalJob(benchmark::State& state) {
  logger::SetLevel(2);
  const zeebe::Job job = typicalJob();
  auto api_client = std::make_shared<::testing::NiceMock<api::MockClient>>();
  ApiPlatform platform(api_client);
  std::size_t saved_bytes = 0;
  ON_CALL(*api_client, FindFlowTaskById(_, _, _))
      .WillByDefault(Invoke([](api::Headers&, std::string_view, json::Value*) {
        return api::CodeResult{404, errors::New(R"({"code":404,"message":"资源不存在"})")};
      }));
  ON_CALL(*api_client, FindById(_, _, _, _))
      .WillByDefault(Invoke([](api::Resource resource, api::Headers&, std::string_view,
                               json::Value* result) {
        return decodeInto(resource == api::Resource::kUser ? R"({"_id":"u1","name":"Bench User"})"
                                                           : R"({"_id":"n1","name":"Bench Asset"})",
                          result);
      }));
  ON_CALL(*api_client, Save(_, _, _, _))
      .WillByDefault(
          Invoke([&](api::Resource, api::Headers&, const api::Body& data, json::Value* result) {
            auto body = json::Marshal(data);
            if (!body) return errors::Status(errors::Fail(body.error()));
            saved_bytes = body->size();
            // The platform answers with the record it was sent.
            return decodeInto(*body, result, *body);
          }));
  NoJobClient job_client;
  const auto now = std::chrono::system_clock::now();
  const Handler builder = [&](const std::string&, json::Value data, json::Value variables) {
    return bll::NewFillinRecord(job, std::move(data), std::move(variables), now);
  };
  const std::size_t allocations_before = benchsupport::AllocationCount();
  for (auto _ : state) FlowTask(job_client, job, platform, builder);
  const double jobs = static_cast<double>(state.iterations());
  state.counters["allocs_per_job"] =
      static_cast<double>(benchsupport::AllocationCount() - allocations_before) / jobs;
  state.counters["record_bytes"] = static_cast<double>(saved_bytes);
  state.counters["variables_bytes"] = static_cast<double>(job.Variables.size());
  if (saved_bytes == 0) state.SkipWithError("no record saved");
}
BENCHMARK(BM_TypicalJob)->Unit(benchmark::kMicrosecond);

// The parts of the same job one at a time, each with its allocations.
enum class Part { kVariables, kConvert, kRecord, kEncode, kSaveReply };

void BM_TypicalJobPart(benchmark::State& state) {
  const zeebe::Job job = typicalJob();
  const auto part = static_cast<Part>(state.range(0));
  auto api_client = std::make_shared<::testing::NiceMock<api::MockClient>>();
  ApiPlatform platform(api_client);
  ON_CALL(*api_client, FindById(_, _, _, _))
      .WillByDefault(
          Invoke([](api::Resource, api::Headers&, std::string_view, json::Value* result) {
            return decodeInto(R"({"_id":"u1","name":"Bench User"})", result);
          }));
  const json::Value headers = json::Unmarshal(job.CustomHeaders).value();
  const json::Value config = json::Unmarshal(headers["config"].get<std::string>()).value();
  // As read, no member decoded yet.
  const Variables variables = Variables::Read(job.Variables).value();
  const json::Value data = ConvertVariable(platform, Variables(variables), config).value();
  const auto now = std::chrono::system_clock::now();
  const json::Value record(
      bll::NewFillinRecord(job, data, Variables(variables).Release(), now).value());
  const std::string encoded = json::Marshal(record).value();
  std::size_t allocations = 0;
  for (auto _ : state) {
    switch (part) {
      case Part::kVariables: {
        const std::size_t before = benchsupport::AllocationCount();
        auto decoded = Variables::Read(job.Variables);
        allocations += benchsupport::AllocationCount() - before;
        benchmark::DoNotOptimize(decoded);
        break;
      }
      case Part::kConvert: {
        json::Value copy = config;
        Variables fresh = variables;
        const std::size_t before = benchsupport::AllocationCount();
        auto converted = ConvertVariable(platform, fresh, std::move(copy));
        allocations += benchsupport::AllocationCount() - before;
        benchmark::DoNotOptimize(converted);
        break;
      }
      case Part::kRecord: {
        json::Value data_copy = data;
        json::Value variables_copy = Variables(variables).Release();
        const std::size_t before = benchsupport::AllocationCount();
        auto built =
            bll::NewFillinRecord(job, std::move(data_copy), std::move(variables_copy), now);
        allocations += benchsupport::AllocationCount() - before;
        benchmark::DoNotOptimize(built);
        break;
      }
      case Part::kEncode: {
        const std::size_t before = benchsupport::AllocationCount();
        auto text = json::Marshal(record);
        allocations += benchsupport::AllocationCount() - before;
        benchmark::DoNotOptimize(text);
        break;
      }
      case Part::kSaveReply: {
        const std::size_t before = benchsupport::AllocationCount();
        json::Value unread(json::Value::value_t::discarded);
        auto decoded = decodeInto(encoded, &unread, encoded);
        allocations += benchsupport::AllocationCount() - before;
        benchmark::DoNotOptimize(decoded);
        break;
      }
    }
  }
  state.counters["allocs_per_job"] = static_cast<double>(allocations) / state.iterations();
}
// Reading the variables, substituting the templates (the members they name
// decoded, the two lookups' replies decoded), building the record, encoding it,
// checking the save's reply (the record echoed, compared with the record sent;
// the copy of its text is counted too). The time of parts 1 and 2 includes copying their inputs
// (the configuration and the variables as read; the data and the variables' text); their allocation
// counts do not.
BENCHMARK(BM_TypicalJobPart)->ArgName("part")->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace fennick::flow
