// gateway-sim: a workflow gateway for tests, the local sandbox and benchmarks.
// Serves ActivateJobs (with long polling), StreamActivatedJobs and FailJob over
// jobs loaded from a JSON file or generated from a template, records every call
// as a JSON line, and prints "listening on HOST:PORT" once it accepts calls.
// SIGUSR1 ends the open job streams normally, SIGUSR2 with UNAVAILABLE.
// SIGINT or SIGTERM stops it and prints a summary line.
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>

#include "tools/gateway-sim/gateway_service.h"
#include "tools/gateway-sim/job_store.h"
#include "tools/gateway-sim/recorder.h"

namespace sim = fennick::gateway_sim;

namespace {

// Binary mode keeps PEM and JSON bytes unchanged. An empty file still counts as read: the result
// is true with empty text, and readJson then reports it as not JSON. On false, `text` keeps its
// old value.
bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  text = out.str();
  return true;
}

bool readJson(const std::string& path, sim::Json& value) {
  std::string text;
  if (!readFile(path, text)) {
    std::cerr << "gateway-sim: cannot read " << path << "\n";
    return false;
  }
  // The third argument turns parse exceptions off: malformed text comes back as a discarded value,
  // which the next check turns into a message and false.
  value = sim::Json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    std::cerr << "gateway-sim: " << path << " is not JSON\n";
    return false;
  }
  return true;
}

// Writes the port through a temporary file, so a reader never sees half of it.
bool writePortFile(const std::string& path, int port) {
  // The temporary file sits next to the target, so the rename stays within one file system and
  // replaces an old port file in one step.
  const std::string temp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes the port into the file, before the rename
    // gives it its final name.
    std::ofstream out(temp);
    if (!out) return false;
    out << port << "\n";
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
  return !ec;
}

// Without a status the fault stays as constructed and `count` is ignored. OK is refused along with
// unknown names, because an injected failure has to be a failure; main then exits with 2.
bool parseFault(const std::string& text, int count, sim::Fault& fault) {
  if (text.empty()) return true;
  auto code = sim::ParseStatusCode(text);
  if (!code || *code == grpc::StatusCode::OK) {
    std::cerr << "gateway-sim: unknown status code " << text << "\n";
    return false;
  }
  fault.code = *code;
  fault.remaining = count;
  return true;
}

}  // namespace

// Apart from command-line parse errors, the result is 2 for options with bad or conflicting
// values, 1 for a file or address that cannot be used, and 0 after a stop by signal. The order of
// the locals matters: the server is declared after the service it calls, so it is destroyed first,
// and the service in turn goes before the store and recorder it was given.
int main(int argc, char** argv) {
  CLI::App app{"Workflow gateway simulator (ActivateJobs, FailJob) for tests"};
  std::string host = "127.0.0.1";
  int port = 0;
  std::string port_file, jobs_path, template_path, record_path, tls_cert, tls_key, accept_token;
  std::string activate_error, fail_error, stream_error;
  // A count of -1 puts the fault on all calls. With --template alone, `generate` stays 0, so no
  // copies are asked for.
  int generate = 0, activate_error_count = -1, fail_error_count = -1, stream_error_count = -1,
      batch_size = 0;
  double arrival_rate = 0;
  bool arrivals_after_stream = false, arrivals_after_call = false, multi_tenancy = false;
  // For the first two, -1 marks an option that was not given, so that 0 can be passed on as a real
  // limit. The delay needs no such mark, as 0 already means none.
  long long max_long_poll_ms = -1, job_timeout_ms = -1, fail_job_delay_ms = 0;
  app.add_option("--host", host, "address to listen on")->capture_default_str();
  app.add_option("--port", port, "port to listen on; 0 picks a free one")->capture_default_str();
  app.add_option("--port-file", port_file, "file that receives the chosen port");
  app.add_option("--jobs", jobs_path, "JSON file with an array of jobs");
  app.add_option("--template", template_path, "JSON file with one job to copy");
  app.add_option("--generate", generate, "number of copies of --template, with distinct keys");
  app.add_option("--record", record_path, "file that receives one JSON line per call");
  app.add_option("--tls-cert", tls_cert, "PEM certificate chain: serve TLS");
  app.add_option("--tls-key", tls_key, "PEM private key of --tls-cert");
  app.add_option("--accept-token", accept_token,
                 "require \"authorization: Bearer TOKEN\" on every call");
  // An injected failure: FLAG answers calls with a status, FLAG-count says how many.
  auto fault_options = [&app](const std::string& flag, const std::string& help, std::string& status,
                              int& count) {
    // CLI11 keeps references to `status` and `count`. Both are main's own variables, so the
    // bindings outlive this lambda's call. One call defines a pair: "--stream-error" also gives
    // "--stream-error-count".
    app.add_option(flag, status, help);
    app.add_option(flag + "-count", count, "how many calls get " + flag + "; -1: all")
        ->capture_default_str();
  };
  fault_options("--activate-error",
                "answer ActivateJobs with this status (name or number), e.g. RESOURCE_EXHAUSTED",
                activate_error, activate_error_count);
  fault_options("--fail-job-error", "answer FailJob with this status", fail_error,
                fail_error_count);
  app.add_option("--max-long-poll-ms", max_long_poll_ms,
                 "hold ActivateJobs at most this long, whatever requestTimeout asks");
  app.add_option("--job-timeout-ms", job_timeout_ms,
                 "hand jobs out again after at most this long, whatever the worker asks");
  app.add_option("--batch-size", batch_size, "jobs per stream message; 0: all in one");
  app.add_option("--fail-job-delay-ms", fail_job_delay_ms,
                 "hold every FailJob this long before answering, like a stalled gateway");
  fault_options("--stream-error", "answer StreamActivatedJobs with this status", stream_error,
                stream_error_count);
  app.add_option("--arrival-rate", arrival_rate,
                 "jobs become ready one after the other at this many per second; 0: all at once");
  app.add_flag("--arrivals-after-stream", arrivals_after_stream,
               "with --arrival-rate: the first job becomes ready when the first stream opens");
  app.add_flag("--arrivals-after-call", arrivals_after_call,
               "with --arrival-rate: the first job becomes ready at the first activation call or "
               "stream");
  app.add_flag("--multi-tenancy", multi_tenancy,
               "hand a job only to requests naming its tenant (none named: \"<default>\")");
  // The bound variables get their values here. The macro returns from main by itself on --help or
  // a bad command line.
  CLI11_PARSE(app, argc, argv);

  if (tls_cert.empty() != tls_key.empty()) {
    std::cerr << "gateway-sim: --tls-cert and --tls-key go together\n";
    return 2;
  }
  std::vector<gateway_protocol::ActivatedJob> jobs;
  std::string error;
  if (!jobs_path.empty()) {
    sim::Json document;
    if (!readJson(jobs_path, document)) return 1;
    if (!sim::ParseJobs(document, jobs, error)) {
      std::cerr << "gateway-sim: " << jobs_path << ": " << error << "\n";
      return 1;
    }
  }
  if (!template_path.empty()) {
    sim::Json document;
    std::vector<gateway_protocol::ActivatedJob> templates;
    if (!readJson(template_path, document)) return 1;
    // Two jobs in the template parse without an error, so `error` is empty then and the message
    // ends at "expected one job".
    if (!sim::ParseJobs(document, templates, error) || templates.size() != 1) {
      std::cerr << "gateway-sim: " << template_path << ": expected one job " << error << "\n";
      return 1;
    }
    // The copies go after the jobs of --jobs, so both options can be combined. A template with key
    // 100 and --generate 3 adds the keys 100, 101 and 102.
    auto generated = sim::GenerateJobs(templates.front(), generate);
    jobs.insert(jobs.end(), generated.begin(), generated.end());
  }

  sim::Fault activate_fault, fail_fault, stream_fault;
  if (!parseFault(activate_error, activate_error_count, activate_fault) ||
      !parseFault(fail_error, fail_error_count, fail_fault) ||
      !parseFault(stream_error, stream_error_count, stream_fault)) {
    return 2;
  }
  // A rate of 0 is accepted alone, since it means that all jobs are ready at once, but the two
  // start flags have nothing to delay without a rate.
  if (arrival_rate < 0 || ((arrivals_after_stream || arrivals_after_call) && arrival_rate == 0)) {
    std::cerr << "gateway-sim: --arrival-rate must be positive (and is needed by "
                 "--arrivals-after-stream and --arrivals-after-call)\n";
    return 2;
  }
  sim::ServiceOptions options;
  options.accept_token = accept_token;
  options.batch_size = batch_size;
  // A value of 0 passes this check and sets a zero limit; a negative one leaves the default of
  // ServiceOptions in place.
  if (max_long_poll_ms >= 0) options.max_long_poll = std::chrono::milliseconds(max_long_poll_ms);
  if (job_timeout_ms >= 0) options.max_job_timeout = std::chrono::milliseconds(job_timeout_ms);
  if (fail_job_delay_ms > 0) options.fail_job_delay = std::chrono::milliseconds(fail_job_delay_ms);

  sim::Recorder recorder(record_path);
  if (!recorder.ok()) {
    std::cerr << "gateway-sim: cannot open " << record_path << "\n";
    return 1;
  }
  sim::JobStore store(std::move(jobs), multi_tenancy);
  using From = sim::JobStore::ArrivalsFrom;
  if (arrival_rate > 0) {
    // When both flags are given, the stream flag wins. With kNow the arrivals begin at this call,
    // a little before the server listens.
    store.ScheduleArrivals(arrival_rate, arrivals_after_stream ? From::kFirstStream
                                         : arrivals_after_call ? From::kFirstCall
                                                               : From::kNow);
  }
  sim::GatewayService service(store, recorder, options, activate_fault, fail_fault, stream_fault);

  std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials();
  if (!tls_cert.empty()) {
    grpc::SslServerCredentialsOptions tls;
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    // Both files are read once, at startup; a certificate replaced later is not picked up until a
    // restart.
    if (!readFile(tls_key, pair.private_key) || !readFile(tls_cert, pair.cert_chain)) {
      std::cerr << "gateway-sim: cannot read the TLS key or certificate\n";
      return 1;
    }
    tls.pem_key_cert_pairs.push_back(std::move(pair));
    credentials = grpc::SslServerCredentials(tls);
  }

  // The signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGUSR1);
  sigaddset(&signals, SIGUSR2);
  // sigwait needs the signals blocked in every thread: a thread that left SIGUSR1 open could take
  // it, and its default action would end the process. Hence the mask is set before BuildAndStart,
  // which starts gRPC's threads.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int chosen_port = 0;
  grpc::ServerBuilder builder;
  // `chosen_port` is filled in by BuildAndStart, not by this call. It differs from `port` when
  // that is 0.
  builder.AddListeningPort(host + ":" + std::to_string(port), credentials, &chosen_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || chosen_port == 0) {
    std::cerr << "gateway-sim: cannot listen on " << host << ":" << port << "\n";
    return 1;
  }
  // The port file is written once the server is up and before the line on stdout, so whoever sees
  // either can connect, and whoever waits for the line finds the file too.
  if (!port_file.empty() && !writePortFile(port_file, chosen_port)) {
    std::cerr << "gateway-sim: cannot write " << port_file << "\n";
    return 1;
  }
  std::cout << "listening on " << host << ":" << chosen_port << std::endl;

  int signal_number = 0;
  // Signals are handled one at a time on this thread, and repeats of a signal that is still
  // pending merge into one. Besides the two tested below, the set holds SIGINT and SIGTERM, so the
  // last branch means stop.
  while (sigwait(&signals, &signal_number) == 0) {
    if (signal_number == SIGUSR1) {
      service.EndStreams(grpc::StatusCode::OK);
    } else if (signal_number == SIGUSR2) {
      service.EndStreams(grpc::StatusCode::UNAVAILABLE);
    } else {
      break;
    }
  }

  // This comes before the server's shutdown because that waits for open calls: a long poll still
  // held would use up the grace and then be cancelled.
  store.Shutdown();
  // Calls still open after a short grace are cancelled; held activations were
  // already woken by the store.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(500));
  server->Wait();

  // Read after Wait, when no call is running any more, so the totals are final.
  const sim::Counters counters = store.counters();
  recorder.Write({{"event", "Summary"},
                  {"activateRequests", service.activate_requests()},
                  {"streamRequests", service.stream_requests()},
                  {"jobsStreamed", counters.streamed},
                  {"failCommands", service.fail_commands()},
                  {"jobsActivated", counters.activated},
                  {"jobsFailed", counters.failed},
                  {"incidents", counters.incidents}});
  std::cout << "summary: activate_requests=" << service.activate_requests()
            << " jobs_activated=" << counters.activated
            << " fail_commands=" << service.fail_commands() << " jobs_failed=" << counters.failed
            << " incidents=" << counters.incidents << std::endl;
  return 0;
}
