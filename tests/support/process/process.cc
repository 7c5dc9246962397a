/*
 * Starts a program with its output sent to files in a temporary directory, and lets a test signal
 * it, wait for it and search what it wrote. Arguments, environment and descriptors are all
 * prepared in the parent and handed to Spawn. The waiting methods share one polling helper, which
 * retries waitpid or rereads an output file every 10 ms. The file and text helpers serve other
 * fixtures too.
 */
#include "tests/support/process/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/support/process/spawn.h"

extern char** environ;

namespace fennick::testsupport {
namespace {

bool pollFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is tested before the clock, so a zero timeout still tests it once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // A file that cannot be opened reads as empty text, so callers that poll a file need no special
  // case for one that is missing.
  if (in) text << in.rdbuf();
  return text.str();
}

std::vector<std::string> CompleteLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    // Empty lines are dropped, and text after the last newline is never reached: "a\n\nb\nc" gives
    // "a" and "b".
    if (end > start) lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string MakeTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the six X in place, so `pattern` then holds the real path. On failure callers
  // report errno.
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::unique_ptr<Process> Process::Start(const std::string& binary, Options options) {
  std::unique_ptr<Process> process(new Process());
  process->dir_ = MakeTempDir("fennick-process");
  if (process->dir_.empty()) {
    std::cerr << "process: no temporary directory: " << std::strerror(errno) << "\n";
    return nullptr;
  }

  // Everything the child needs is made before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that are about to be set below are left out, so the child does not see the
    // same name twice.
    if (options.env.contains(name) || (!options.pid_env.empty() && name == options.pid_env)) {
      continue;
    }
    if (std::find(options.unset_env.begin(), options.unset_env.end(), name) !=
        options.unset_env.end()) {
      continue;
    }
    env_text.push_back(entry);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  // The child fills in its pid after the fork; the entry holds room for it.
  if (!options.pid_env.empty()) {
    env_text.push_back(options.pid_env + "=" + std::string(kPidTextSize - 1, '0'));
  }
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Points just past the '=' of the pid entry: for a name of 5 letters the offset is 5 + 1 = 6.
  // The entry has to be the last one, and env_text must not change any more, or this pointer and
  // those in envp would dangle.
  char* pid_text =
      options.pid_env.empty() ? nullptr : env_text.back().data() + options.pid_env.size() + 1;

  const std::string out_path = process->dir_ + "/stdout";
  const std::string err_path = process->dir_ + "/stderr";
  int out = -1;
  if (options.stdout_reader_closed) {
    int ends[2];
    // With the read end closed at once, the child's writes to standard output fail with EPIPE or
    // raise SIGPIPE.
    if (::pipe2(ends, O_CLOEXEC) == 0) {
      ::close(ends[0]);
      out = ends[1];
    }
  } else {
    out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  }
  // A duplicate shares the file offset with `out`, so the two streams append to one file without
  // overwriting each other. No stderr file exists then, and Stderr() returns empty text.
  const int err = options.merge_stderr
                      ? ::fcntl(out, F_DUPFD_CLOEXEC, 0)
                      : ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) {
    std::cerr << "process: cannot open output files: " << std::strerror(errno) << "\n";
    return nullptr;
  }
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
  const pid_t pid = Spawn(argv.data(), envp.data(), {in, out, err}, cwd, pid_text);
  ::close(out);
  ::close(err);
  ::close(in);
  if (pid < 0) {
    std::cerr << "process: fork failed: " << std::strerror(errno) << "\n";
    return nullptr;
  }
  process->pid_ = pid;
  return process;
}

Process::~Process() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Waiting reaps the killed child, so no zombie is left behind and its directory is removed
    // afterwards.
    Wait(std::chrono::seconds(10));
  }
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool Process::Signal(int signal) { return running() && ::kill(pid_, signal) == 0; }

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  // The status is kept because a child can be reaped only once; later calls return the same value
  // without another waitpid.
  if (status_ || pid_ <= 0) return status_;
  pollFor(
      [&] {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) status_ = status;
        // A failing waitpid ends the polling too, as trying again would not help; the result is
        // then empty.
        return status_.has_value() || done < 0;
      },
      timeout);
  return status_;
}

std::string Process::Stdout() const { return ReadFile(dir_ + "/stdout"); }
std::string Process::Stderr() const { return ReadFile(dir_ + "/stderr"); }

bool Process::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout, int times) {
  // Each try counts over the whole file from its start, so output written before the call counts
  // towards `times`.
  return pollFor([&] { return Count(Stderr(), text) >= times; }, timeout);
}

bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds timeout, int times) {
  return pollFor([&] { return Count(Stdout(), text) >= times; }, timeout);
}

// A process ended by a signal gives -1, which cannot be mistaken for an exit code, as those run
// from 0 to 255.
int ExitCode(int wait_status) { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }

int Count(const std::string& haystack, const std::string& text) {
  // find matches empty text at every position, so it is ruled out first.
  if (text.empty()) return 0;
  int n = 0;
  // Moving on by one character lets matches overlap: "aa" occurs twice in "aaa".
  for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + 1)) {
    ++n;
  }
  return n;
}

std::string FennickBinary() {
  const char* build = std::getenv("FENNICK_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/cmd/fennick/fennick";
}

}  // namespace fennick::testsupport
