/*
 * Runs the stub program as a child process and talks to it in three ways. Its standard output
 * gives the port once, at launch; its log file, reread on each call, gives the requests it saw;
 * and its HTTP control paths read tasks and set faults. The seed, log and standard error files
 * share one temporary directory, which the destructor removes after stopping the child.
 */
#include "tests/support/platform/platform_stub.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <httplib.h>

#include "tests/support/process/process.h"
#include "tests/support/process/spawn.h"

extern char** environ;

namespace fennick::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

errors::Error failure(const std::string& text) { return errors::Error(text); }

// The build tree: FENNICK_BUILD_DIR when set, else the nearest directory above
// the running test binary that holds a CMakeCache.txt.
std::string buildDir() {
  if (const char* build = std::getenv("FENNICK_BUILD_DIR"); build && *build) return build;
  std::error_code ec;
  // The search starts in the directory of the test binary. It ends at the root, which is its own
  // parent, after 16 levels, or on a file system error; the result is then the current directory.
  auto dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  for (int depth = 0; !ec && !dir.empty() && depth < 16; ++depth) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir.string();
    if (dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return ".";
}

std::string stubProgram() { return buildDir() + "/tools/platform-stub/platform-stub"; }

// The stub's JSON is read with nlohmann directly (not the service codec) so that
// integers such as 16-digit job keys come back exact.
json::Value parse(const std::string& text) { return json::Value::parse(text, nullptr, false); }

errors::Status answered(const httplib::Result& result, const char* what) {
  // A result that is false means no HTTP answer came at all, so there is no status to read; this
  // check has to precede the next one.
  if (!result) {
    return errors::Fail(failure(std::string(what) + ": " + httplib::to_string(result.error())));
  }
  if (result->status != 200) {
    return errors::Fail(failure(std::string(what) + ": status " + std::to_string(result->status) +
                                ": " + result->body));
  }
  return errors::Ok();
}

}  // namespace

// The child is stopped before its directory goes, as it logs there. The error_code form keeps a
// failed removal from throwing out of the destructor.
PlatformStub::~PlatformStub() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::unique_ptr<PlatformStub> PlatformStub::Start(Options options) {
  std::unique_ptr<PlatformStub> stub(new PlatformStub());
  stub->dir_ = MakeTempDir("fennick-platform");
  if (stub->dir_.empty()) {
    std::fprintf(stderr, "platform fixture: mkdtemp: %s\n", std::strerror(errno));
    return nullptr;
  }
  stub->log_path_ = stub->dir_ + "/requests.jsonl";
  // Returning null here destroys the half-built object, which also removes the temporary
  // directory.
  if (auto launched = stub->launch(options); !launched) {
    std::fprintf(stderr, "platform fixture: %s\n", launched.error().Message().c_str());
    return nullptr;
  }
  return stub;
}

errors::Status PlatformStub::launch(const Options& options) {
  // Tokens travel in the seed file rather than on the command line.
  json::Value seed = options.seed;
  if (!options.tokens.empty()) seed["tokens"] = options.tokens;
  const std::string seed_path = dir_ + "/seed.json";
  {
    // The inner scope closes the stream, and so flushes the seed, before the child is started to
    // read it.
    std::ofstream out(seed_path, std::ios::trunc);
    out << seed.dump();
    if (!out) return errors::Fail(failure("cannot write " + seed_path));
  }

  // Port 0 is passed here, and the actual port is read back from the child's output below.
  std::vector<std::string> args = {stubProgram(), "--port", "0",      "--seed",
                                   seed_path,     "--log",  log_path_};
  for (const json::Value& fault : options.faults) {
    args.push_back("--fault");
    args.push_back(fault.dump());
  }
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not grow or change until the child
  // has been started.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err_path = dir_ + "/stderr.txt";

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return errors::Fail(failure(std::string("pipe: ") + std::strerror(errno)));
  }
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Spawn is skipped when either file failed to open; pid -1 then takes the same error path as a
  // failed start.
  const pid_t pid = in >= 0 && err >= 0 ? Spawn(argv.data(), environ, {in, fds[1], err}) : -1;
  // Saved at once, because the close calls below may overwrite errno.
  const std::string spawn_error = std::strerror(errno);
  // The parent's copy of the pipe's write end is closed along with the files. While it stayed
  // open, read could not report end of file when the child exits early, and the loop below would
  // run its full 10 s.
  if (in >= 0) ::close(in);
  if (err >= 0) ::close(err);
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return errors::Fail(failure("cannot start the platform stub: " + spawn_error));
  }
  pid_ = pid;

  // The first line on standard output is "listening on 127.0.0.1:PORT".
  const std::string marker = "listening on 127.0.0.1:";
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // The line may come in pieces, so output is collected until a newline, end of file or the
  // deadline. Polling in steps of 100 ms lets the deadline be checked while the child is quiet.
  while (Clock::now() < deadline && out.find('\n') == std::string::npos) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  const auto at = out.find(marker);
  if (at != std::string::npos) port_ = std::atoi(out.c_str() + at + marker.size());
  if (port_ <= 0) {
    (void)Stop();
    // The message carries what the child printed on both streams, since its directory is removed
    // soon after.
    return errors::Fail(
        failure("platform-stub did not start (" + args[0] + "): " + out + ReadFile(err_path)));
  }
  return errors::Ok();
}

std::string PlatformStub::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<json::Value> PlatformStub::Requests() const {
  std::vector<json::Value> lines;
  // CompleteLines leaves out a last line without a newline, so a record still being written is not
  // parsed; it turns up in a later call.
  for (const std::string& line : CompleteLines(ReadFile(log_path_))) lines.push_back(parse(line));
  return lines;
}

std::vector<json::Value> PlatformStub::Requests(const std::string& method,
                                                const std::string& path) const {
  std::vector<json::Value> found;
  // The temporary vector lives until the loop ends, so its matching lines can be moved out instead
  // of copied.
  for (json::Value& line : Requests()) {
    if (line.value("method", "") == method && line.value("path", "") == path) {
      found.push_back(std::move(line));
    }
  }
  return found;
}

std::vector<json::Value> PlatformStub::WaitForRequests(const std::string& method,
                                                       const std::string& path, std::size_t count,
                                                       std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto found = Requests(method, path);
    // The log is read before the clock is checked, so a zero timeout still gets one look. On
    // timeout the requests found so far are returned, which may be fewer than `count`; callers
    // have to check the size.
    if (found.size() >= count || Clock::now() >= deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

errors::Result<json::Value> PlatformStub::control() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  auto result = client.Get("/_control/tasks");
  if (auto ok = answered(result, "GET /_control/tasks"); !ok) return errors::Fail(ok.error());
  json::Value body = parse(result->body);
  // parse does not throw on bad JSON but yields a discarded value, which is not an object and so
  // ends up here too.
  if (!body.is_object()) return errors::Fail(failure("/_control/tasks: not a JSON object"));
  return body;
}

errors::Result<json::Value> PlatformStub::Tasks() const {
  auto body = control();
  if (!body) return body;
  return (*body)["tasks"];
}

errors::Result<json::Value> PlatformStub::Duplicates() const {
  auto body = control();
  if (!body) return body;
  return (*body)["duplicates"];
}

errors::Status PlatformStub::SetFault(const json::Value& fault) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  return answered(client.Post("/_control/fault", fault.dump(), "application/json"),
                  "POST /_control/fault");
}

errors::Status PlatformStub::ClearFaults() {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  return answered(client.Delete("/_control/fault"), "DELETE /_control/fault");
}

errors::Status PlatformStub::PutTask(const std::string& id, const json::Value& record) {
  httplib::Client client("127.0.0.1", port_);
  client.set_connection_timeout(5);
  client.set_read_timeout(5);
  return answered(client.Put("/_control/tasks/" + id, record.dump(), "application/json"),
                  "PUT /_control/tasks");
}

errors::Status PlatformStub::Stop() {
  // After a successful stop pid_ is -1, so a second call, such as the destructor's, does nothing
  // and cannot signal a process that has since received the same pid.
  if (pid_ <= 0) return errors::Ok();
  ::kill(pid_, SIGTERM);
  // The first round gives SIGTERM 5 s to work, the second does the same for the SIGKILL sent at
  // the end of the first, so the call lasts about 10 s at most.
  for (int round = 0; round < 2; ++round) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for, which counts as stopped.
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        pid_ = -1;
        return errors::Ok();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid_, SIGKILL);
  }
  return errors::Fail(failure("platform-stub did not exit"));
}

}  // namespace fennick::testsupport
