// Starting a child program from a test fixture: fork and exec, nothing else.
#pragma once

#include <sys/types.h>

namespace fennick::testsupport {

// The descriptors a child gets as standard input, output and error. The caller
// opens them (close-on-exec) and closes its own copies after Spawn.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Forks and executes argv[0] with `argv` and `envp` (built before the call: the
// child only makes async-signal-safe calls). The child is killed when the
// thread that started it ends, so a failed test leaves no process behind; it
// starts with no blocked signals and the default handling of the signals tests
// send, `stdio` as its standard streams and `cwd` (when not null) as its
// working directory. When `pid_text` is not null (the value of an entry of
// `envp`, with room for kPidTextSize characters) the child writes its own pid
// there in decimal before it executes. Returns the child's pid, or -1 with
// errno set.
inline constexpr int kPidTextSize = 12;
pid_t Spawn(char* const argv[], char* const envp[], const ChildStdio& stdio,
            const char* cwd = nullptr, char* pid_text = nullptr);

}  // namespace fennick::testsupport
