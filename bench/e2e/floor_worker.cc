// The floor of the end-to-end benchmark: the same workflow client, Redis client
// and API client as fennick, loaded from the same configuration file, with a
// handler that makes the same four exchanges as a typical benchmark job (the
// existence lookup, the user and the asset that its templates reference, and a
// save of a minimal record). What this costs per job is what the gateway
// simulator, the platform stub and those exchanges cost on the machine, without
// any of fennick's own work (decoding, substitution, record building).
//
//   floor-worker --conf CONFIG
// Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>

#include "internal/app/config/config.h"
#include "internal/app/injector.h"
#include "service/api/client.h"
#include "service/init/zeebe/client.h"
#include "service/util/json/value.h"

namespace {

using namespace fennick;

void handleJob(api::Client& api_client, const zeebe::Job& job) {
  const std::string key = std::to_string(job.Key);
  json::Value existing = json::Value::object();
  api::Headers lookup{{"x-request-project", "bench"}};
  const api::CodeResult answer = api_client.FindFlowTaskById(lookup, key, &existing);
  if (answer.status_code == 200 && existing.is_object() && !existing.empty()) return;
  // The records the benchmark job's "#$user" and "#$asset" variables name.
  json::Value record = json::Value::object();
  api::Headers user{{"x-request-project", "bench"}};
  if (!api_client.FindUserById(user, "u1", &record)) std::fprintf(stderr, "user lookup failed\n");
  api::Headers asset{{"x-request-project", "bench"}};
  if (!api_client.FindNodeById(asset, "n1", &record)) std::fprintf(stderr, "asset lookup failed\n");
  api::Headers save{{"x-request-project", "bench"}};
  if (!api_client.SaveFlowTask(save, json::Value{{"id", key}}, &existing)) {
    std::fprintf(stderr, "save of job %s failed\n", key.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  CLI::App cli("minimal job handler for the end-to-end benchmark");
  std::string conf;
  cli.add_option("--conf", conf, "configuration file")->required();
  CLI11_PARSE(cli, argc, argv);
  appconfig::MustLoad(conf);

  auto zeebe_client = app::InitZeebeClient();
  if (zeebe_client.error) {
    std::fprintf(stderr, "%s\n", zeebe_client.error->Message().c_str());
    return 1;
  }
  auto redis = app::InitRedisDB();
  if (redis.error) {
    std::fprintf(stderr, "%s\n", redis.error->Message().c_str());
    return 1;
  }
  std::shared_ptr<api::Client> api_client = app::InitAPIClient(redis.client);
  auto worker = zeebe_client.client->OpenJobWorker(
      appconfig::C.FlowTypeName,
      [api_client](zeebe::JobClient&, const zeebe::Job& job) { handleJob(*api_client, job); });

  int signal = 0;
  sigwait(&signals, &signal);
  worker->Close();
  worker->AwaitClose();
  redis.cleanup();
  zeebe_client.cleanup();
  return 0;
}
