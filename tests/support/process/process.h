// A child process for tests that run a built binary: started with fork/exec (no
// shell), its standard output and standard error captured to files in a
// temporary directory of its own, its environment adjusted per test. The child
// dies with the thread that started it and is killed when the object goes, so a
// failed test leaves no process behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fennick::testsupport {

class Process {
 public:
  struct Options {
    std::vector<std::string> args{};           // after the program name
    std::map<std::string, std::string> env{};  // set (or replaced) in the child's environment
    std::vector<std::string> unset_env{};      // removed from the child's environment
    std::string cwd{};                         // empty: the test's working directory
    bool merge_stderr = false;                 // standard error into the standard output file
    // Standard output a pipe whose reading end is already closed, as when the
    // reader of a service's output has gone: every write fails (EPIPE, or the
    // SIGPIPE signal where it is not ignored). Stdout() then stays empty.
    bool stdout_reader_closed = false;
    // Names a variable set to the child's own pid in its environment (e.g.
    // WATCHDOG_PID, which systemd sets to the pid of the service it started).
    std::string pid_env{};
  };

  // Starts `binary`. Returns null when it could not be started (the reason is
  // written to standard error).
  static std::unique_ptr<Process> Start(const std::string& binary, Options options);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Sends `signal` to the process; false when it has already ended.
  bool Signal(int signal);

  // Waits at most `timeout` for the process to end. Returns its wait status
  // (see WIFEXITED), or nothing when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  // Everything the process wrote so far.
  std::string Stdout() const;
  std::string Stderr() const;

  // Polls standard error (or output) until it contains `text` `times` times or
  // `timeout` passes; returns whether it did.
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds timeout, int times = 1);
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds timeout, int times = 1);

  // The process's own temporary directory (removed with the object).
  const std::string& dir() const { return dir_; }

 private:
  Process() = default;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string dir_;
};

// Exit code of a wait status, or -1 when the process did not exit normally.
int ExitCode(int wait_status);

// Occurrences of `text` in `haystack`.
int Count(const std::string& haystack, const std::string& text);

// The path of the service binary: $FENNICK_BUILD_DIR/cmd/fennick/fennick.
std::string FennickBinary();

// The whole content of the file at `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The non-empty lines of `text` that end in a newline, without it. A last line
// without one is still being written by another process and is left for a
// later read.
std::vector<std::string> CompleteLines(const std::string& text);

// A new empty temporary directory (the caller removes it).
std::string MakeTempDir(const std::string& prefix);

}  // namespace fennick::testsupport
