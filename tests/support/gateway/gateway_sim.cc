/*
 * Runs the simulator as a child process and exchanges data with it through files in a temporary
 * directory: launch passes their paths as flags and polls the port file, and Records reads the
 * record file afresh on each call. Control goes to the child as signals. pid_ is positive from a
 * successful spawn until the child is reaped, and Stop, EndStreams and the destructor rely on
 * that.
 */
#include "tests/support/gateway/gateway_sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "service/util/strfmt/errorf.h"
#include "tests/support/process/process.h"
#include "tests/support/process/spawn.h"

extern char** environ;

namespace fennick::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

std::string GatewaySim::BinaryPath() {
  const char* build = std::getenv("FENNICK_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/gateway-sim/gateway-sim";
}

// A failed start drops sim, whose destructor ends a child still running and removes the directory.
// The simulator's output is therefore printed before returning.
std::unique_ptr<GatewaySim> GatewaySim::Start(Options options) {
  std::unique_ptr<GatewaySim> sim(new GatewaySim());
  sim->dir_ = MakeTempDir("gateway-sim");
  if (sim->dir_.empty()) {
    std::fprintf(stderr, "gateway fixture: mkdtemp: %s\n", std::strerror(errno));
    return nullptr;
  }
  if (std::string error = sim->launch(options); !error.empty()) {
    std::fprintf(stderr, "gateway fixture: %s\n", error.c_str());
    std::fprintf(stderr, "gateway fixture: simulator output: %s\n", sim->Output().c_str());
    return nullptr;
  }
  return sim;
}

std::string GatewaySim::launch(const Options& options) {
  const std::string binary = BinaryPath();
  if (::access(binary.c_str(), X_OK) != 0) return "no simulator binary at " + binary;

  // port_ is 0 on the first launch and keeps the learnt port afterwards, so a restart asks for the
  // same one.
  std::vector<std::string> args = {binary,         "--port",   std::to_string(port_), "--port-file",
                                   dir_ + "/port", "--record", dir_ + "/record.jsonl"};
  if (!options.jobs_json.empty()) {
    if (!writeFile(dir_ + "/jobs.json", options.jobs_json)) return "cannot write the jobs file";
    args.insert(args.end(), {"--jobs", dir_ + "/jobs.json"});
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  // Built before fork: the child only calls async-signal-safe functions.
  std::vector<char*> argv;
  // These pointers refer to the strings in args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string output = dir_ + "/output.txt";
  // A port file left by an earlier life must not be taken for this one's.
  const std::string port_file = dir_ + "/port";
  std::error_code ec;
  std::filesystem::remove(port_file, ec);

  // O_APPEND keeps the output of earlier lives in the file.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = out >= 0 && in >= 0 ? Spawn(argv.data(), environ, {in, out, out}) : -1;
  // Taken before the closes, which may overwrite errno.
  const std::string spawn_error = std::strerror(errno);
  if (out >= 0) ::close(out);
  if (in >= 0) ::close(in);
  if (pid < 0) return "cannot start the simulator: " + spawn_error;
  pid_ = pid;

  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    const std::string port = ReadFile(port_file);
    // An empty file or a port of 0 means not ready yet, so polling goes on.
    if (!port.empty()) {
      port_ = std::atoi(port.c_str());
      if (port_ > 0) return "";
    }
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped and its pid may be reused, so it must not be signalled later.
      pid_ = -1;
      return "simulator exited before listening";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // pid_ stays set here, so a later Stop still ends the child.
  return "simulator did not listen within 10 s";
}

GatewaySim::~GatewaySim() {
  (void)Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string GatewaySim::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<json::Value> GatewaySim::Records() const {
  std::vector<json::Value> records;
  for (const std::string& line : CompleteLines(ReadFile(dir_ + "/record.jsonl"))) {
    // With exceptions off, a malformed line yields a discarded value and is skipped, without
    // losing the other records.
    auto value = json::Value::parse(line, nullptr, false);
    if (!value.is_discarded()) records.push_back(std::move(value));
  }
  return records;
}

std::vector<json::Value> GatewaySim::Records(const std::string& event) const {
  std::vector<json::Value> matching;
  for (auto& record : Records()) {
    if (record.value("event", "") == event) matching.push_back(std::move(record));
  }
  return matching;
}

bool GatewaySim::WaitForRecords(const std::function<bool(const std::vector<json::Value>&)>& done,
                                std::chrono::milliseconds timeout,
                                std::vector<json::Value>* seen) const {
  // The records are checked before the clock, so `done` runs at least once even with a zero
  // timeout. `seen` receives the same records that `done` judged last.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto records = Records();
    const bool ok = done(records);
    if (seen) *seen = std::move(records);
    if (ok) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns Ok at once when no child is running, so the destructor can follow an explicit Stop. An
// exit code other than 0 counts as a failure; the number reported is the raw wait status, so on
// Linux exit code 1 appears as 256.
errors::Status GatewaySim::Stop() {
  if (pid_ <= 0) return errors::Ok();
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (Clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return errors::Ok();
      return errors::Fail(errors::Errorf("simulator ended with status %d", status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return errors::Fail(errors::New("simulator did not stop within 5 s"));
}

void GatewaySim::EndStreams(bool with_error) {
  // The guard matters: kill with pid -1 would signal every process the caller may signal.
  if (pid_ > 0) ::kill(pid_, with_error ? SIGUSR2 : SIGUSR1);
}

// A failed Stop ends the restart before launch, even though the old process has been reaped by
// then.
errors::Status GatewaySim::Restart(Options options) {
  if (auto stopped = Stop(); !stopped) return stopped;
  if (std::string error = launch(options); !error.empty()) {
    return errors::Fail(errors::New("restart: " + error));
  }
  return errors::Ok();
}

std::string GatewaySim::Output() const { return ReadFile(dir_ + "/output.txt"); }

}  // namespace fennick::testsupport
