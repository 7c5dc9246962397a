/*
 * Starts one child program: the parent gets the pid, or -1, straight from fork, while the child
 * ties its life to its parent, resets its signals, installs its streams and executes.
 */
#include "tests/support/process/spawn.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <initializer_list>

namespace fennick::testsupport {

namespace {

// Writes `value` in decimal and a terminating NUL; async-signal-safe.
void writeDecimal(long value, char* out) {
  char digits[kPidTextSize];
  int n = 0;
  // Digits come out last first and are then copied in reverse: 407 is stored as 7, 0, 4. The do
  // loop gives 0 its one digit.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < kPidTextSize - 1);
  while (n > 0) *out++ = digits[--n];
  *out = '\0';
}

}  // namespace

pid_t Spawn(char* const argv[], char* const envp[], const ChildStdio& stdio, const char* cwd,
            char* pid_text) {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have gone before the line above took effect.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGPIPE}) ::signal(sig, SIG_DFL);
  ::dup2(stdio.in, STDIN_FILENO);
  ::dup2(stdio.out, STDOUT_FILENO);
  ::dup2(stdio.err, STDERR_FILENO);
  if (cwd != nullptr && ::chdir(cwd) != 0) ::_exit(126);
  if (pid_text != nullptr) writeDecimal(::getpid(), pid_text);
  ::execve(argv[0], argv, envp);
  ::_exit(127);
}

}  // namespace fennick::testsupport
