// platform-stub: serves the platform's back-end paths on 127.0.0.1 for tests.
// Prints "listening on 127.0.0.1:PORT" once it accepts requests and stops on
// SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/platform-stub/stub.h"

namespace stub = fennick::platform_stub;

int main(int argc, char** argv) {
  CLI::App app{"Stand-in for the platform's back-end services (loopback only)"};
  int port = 0;
  std::string seed_path;
  std::string log_path;
  std::vector<std::string> tokens;
  std::vector<std::string> faults;
  app.add_option("--port", port, "port on 127.0.0.1; 0 picks a free one")->capture_default_str();
  app.add_option("--seed", seed_path, "JSON seed document (records, system variables, tokens)");
  app.add_option("--log", log_path, "file that receives one JSON line per request");
  app.add_option("--token", tokens, "an accepted Authorization value, e.g. \"Bearer abc\"");
  app.add_option(
      "--fault", faults,
      "a fault as JSON: {\"path\":..., \"method\":..., \"status\":..., \"delayMs\":..., "
      "\"count\":..., \"body\":... or \"bodyBase64\":..., \"replyDelayMs\":..., \"latencyMs\":..., "
      "\"closeAfterStore\":...}");
  CLI11_PARSE(app, argc, argv);

  stub::Options options;
  options.tokens = tokens;
  options.log_path = log_path;
  if (!seed_path.empty()) {
    std::ifstream in(seed_path);
    if (!in) {
      std::cerr << "cannot read seed " << seed_path << "\n";
      return 1;
    }
    options.seed = stub::Json::parse(in, nullptr, false);
    if (options.seed.is_discarded()) {
      std::cerr << "seed " << seed_path << " is not JSON\n";
      return 1;
    }
  }
  for (const std::string& text : faults) {
    std::string error;
    auto fault = stub::ParseFault(stub::Json::parse(text, nullptr, false), error);
    if (!fault) {
      std::cerr << "--fault " << text << ": " << error << "\n";
      return 1;
    }
    options.faults.push_back(std::move(*fault));
  }

  std::unique_ptr<stub::Stub> server;
  if (auto error = stub::Stub::Create(std::move(options), server)) {
    std::cerr << *error << "\n";
    return 1;
  }

  // Signals are taken by sigwait on this thread; the serving thread never sees them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A reply written to a connection that was closed on purpose (or by the
  // client) must not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  const int bound = server->Bind(port);
  if (bound < 0) {
    std::cerr << "cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::thread serving([&server] { server->Serve(); });
  std::cout << "listening on 127.0.0.1:" << bound << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  server->Stop();
  serving.join();
  return 0;
}
