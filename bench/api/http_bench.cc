// CPU time and system calls of one kept-alive HTTP exchange (a GET answered 404
// and a POST echoed back, with the platform client's header lines) by each
// client the service could use: libcurl as set up by the service, libcurl with
// options that might cut its polling, cpp-httplib's client, and the service's
// own client. The server runs in a child process, so the benchmark's CPU time
// and a `strace -c` of this process (no -f) count the client alone.
//   fennick_http_bench --benchmark_filter='Get/own'
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "service/util/http/client.h"
#include "service/util/http/curl_exchange.h"

namespace fennick::http {
namespace {

int port = 0;
pid_t server_pid = 0;

const std::vector<std::string>& HeaderLines() {
  static const std::vector<std::string> lines = {
      "Authorization: Bearer 0123456789abcdef0123456789abcdef",
      "Content-Type: application/json",
      "Request-Type: service",
      "x-request-project: bench",
      "Accept: application/json",
      "Expect:"};
  return lines;
}

const std::string& SaveBody() {
  static const std::string body =
      R"({"id":"2251799813685249","type":"fillin","status":"pending","jobKey":2251799813685249,)"
      R"("variables":{"#project":"bench","count":3},"config":{"title":"check the pump"}})";
  return body;
}

std::string Url(bool post) {
  return "http://127.0.0.1:" + std::to_string(port) +
         (post ? "/flow/flowTask" : "/flow/flowTask/2251799813685249");
}

// Starts the server in a child process that ends with this one.
bool StartServer() {
  int ready[2];
  if (pipe(ready) != 0) return false;
  server_pid = fork();
  if (server_pid < 0) return false;
  if (server_pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    httplib::Server server;
    server.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("flow task not found", "text/plain");
    });
    server.Post(".*", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    server.set_keep_alive_max_count(100000000);
    server.set_keep_alive_timeout(600);
    server.set_tcp_nodelay(true);
    const int bound = server.bind_to_any_port("127.0.0.1");
    (void)!write(ready[1], &bound, sizeof bound);
    server.listen_after_bind();
    _exit(0);
  }
  close(ready[1]);
  const bool ok = read(ready[0], &port, sizeof port) == sizeof port && port > 0;
  close(ready[0]);
  // Let the child reach its accept loop.
  usleep(100000);
  return ok;
}

void Check(benchmark::State& state, bool ok, long status, bool post) {
  if (!ok || status != (post ? 200 : 404)) state.SkipWithError("exchange failed");
}

// The options and the request both clients are measured with.
ClientOptions BenchOptions() {
  return {.max_reply_body = 32 << 20,
          .connect_time_limit = std::chrono::milliseconds(10000),
          .user_agent = "fennick-api-client"};
}

Request BenchRequest(const std::string& url, bool post) {
  return {.method = post ? "POST" : "GET",
          .url = url,
          .header_lines = &HeaderLines(),
          .body = post ? SaveBody() : std::string_view(),
          .has_body = post,
          .end = Clock::now() + std::chrono::seconds(60)};
}

void OwnClient(benchmark::State& state, bool post) {
  Client client(BenchOptions());
  const std::string url = Url(post);
  for (auto _ : state) {
    auto reply = client.Exchange(BenchRequest(url, post));
    Check(state, reply.has_value(), reply ? reply->status : 0, post);
  }
}

void CurlAsSetUp(benchmark::State& state, bool post) {
  void* handle = NewCurlHandle();
  const ClientOptions options = BenchOptions();
  const std::string url = Url(post);
  for (auto _ : state) {
    auto reply = CurlExchange(handle, options, BenchRequest(url, post));
    Check(state, reply.has_value(), reply ? reply->status : 0, post);
  }
  FreeCurlHandle(handle);
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// libcurl with the options set once on one handle (no reset between exchanges),
// no time limits (each one is a timer check), a large receive buffer and no
// header callback: the least work libcurl's easy interface can be asked to do.
void CurlTuned(benchmark::State& state, bool post) {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : HeaderLines()) headers = curl_slist_append(headers, line.c_str());
  const std::string url = Url(post);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "fennick-api-client");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, 3600L);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, SaveBody().data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(SaveBody().size()));
  }
  for (auto _ : state) {
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    Check(state, code == CURLE_OK, status, post);
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
}

void HttplibClient(benchmark::State& state, bool post) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);
  client.set_read_timeout(60, 0);
  httplib::Headers headers;
  for (const auto& line : HeaderLines()) {
    const auto colon = line.find(':');
    const std::string value = line.substr(colon + 1);
    if (value.empty()) continue;
    headers.emplace(line.substr(0, colon), value.substr(1));
  }
  headers.emplace("User-Agent", "fennick-api-client");
  const std::string path = post ? "/flow/flowTask" : "/flow/flowTask/2251799813685249";
  for (auto _ : state) {
    auto result = post ? client.Post(path, headers, SaveBody(), "application/json")
                       : client.Get(path, headers);
    Check(state, static_cast<bool>(result), result ? result->status : 0, post);
  }
}

void BM_Get(benchmark::State& state, void (*run)(benchmark::State&, bool)) { run(state, false); }
void BM_Post(benchmark::State& state, void (*run)(benchmark::State&, bool)) { run(state, true); }

BENCHMARK_CAPTURE(BM_Get, curl, CurlAsSetUp)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Get, curl_tuned, CurlTuned)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Get, httplib, HttplibClient)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Get, own, OwnClient)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Post, curl, CurlAsSetUp)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Post, curl_tuned, CurlTuned)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Post, httplib, HttplibClient)->Iterations(20000);
BENCHMARK_CAPTURE(BM_Post, own, OwnClient)->Iterations(20000);

}  // namespace
}  // namespace fennick::http

int main(int argc, char** argv) {
  if (!fennick::http::StartServer()) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  kill(fennick::http::server_pid, SIGTERM);
  waitpid(fennick::http::server_pid, nullptr, 0);
  return 0;
}
