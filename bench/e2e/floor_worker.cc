// The floor of the end-to-end benchmark: the same workflow client, Redis client
// and API client as fennick, loaded from the same configuration file, with a
// handler that makes the same four exchanges as a typical benchmark job (the
// existence lookup, the user and the asset that its templates reference, and a
// save whose record is as large as fennick's: the job's variables text as one
// string member, which the platform stub stores and sends back like any
// record). What this costs per job is what the gateway
// simulator, the platform stub and those exchanges cost on the machine, without
// any of fennick's own work (decoding, substitution, record building).
//
//   floor-worker --conf CONFIG [--minimal-save]
// --minimal-save saves a record of one member instead, as earlier versions of the
// benchmark did.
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

void handleJob(api::Client& api_client, const zeebe::Job& job, bool minimal_save) {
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
  json::Value saved = minimal_save ? json::Value{{"id", key}}
                                   : json::Value{{"id", key}, {"variables", job.Variables}};
  if (!api_client.SaveFlowTask(save, std::move(saved), &existing)) {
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
  bool minimal_save = false;
  cli.add_flag("--minimal-save", minimal_save, "save a record of one member");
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
  auto worker = zeebe_client.client->OpenFiberJobWorker(
      appconfig::C.FlowTypeName,
      [api_client, minimal_save](zeebe::JobClient&, const zeebe::Job& job) {
        handleJob(*api_client, job, minimal_save);
      });

  int signal = 0;
  sigwait(&signals, &signal);
  worker->Close();
  worker->AwaitClose();
  redis.cleanup();
  zeebe_client.cleanup();
  return 0;
}
