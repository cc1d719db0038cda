// Child processes of the C++ tests: a forked child that runs a piece of a test under an alarm, and
// the waiting for a child, forked or spawned, that says how it ended. Test targets get it by
// linking `selvarin_test_child_process`.
//
// A child reports through its exit status (a test's assertions made in a child would be lost), and
// a child that hangs or crashes is reported all the same: the alarm ends a hanging one by SIGALRM,
// so the test fails with "signal Alarm clock" instead of stopping the run.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace selvarin::test_support {

// How long a forked child may run before its alarm ends it.
inline constexpr unsigned kChildAlarmSeconds = 10;

// How the child `pid` ended, in words: "exit N", "signal NAME" (strsignal's name), or why it could
// not be waited for ("fork failed" for the pid of a failed fork).
inline std::string wait_for_child(pid_t pid) {
  if (pid < 0) return "fork failed";
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::string("waitpid failed: ") + std::strerror(errno);
  }
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// How a forked child ends with the value its body returned.
enum class ChildExit {
  // exit(): the exit functions and the destructors of static objects run, the parent's copies
  // included, as at the end of any program.
  normal,
  // _exit(): none of them run, for a child forked while threads of the test hold what they would
  // touch (a thread pool, a gate).
  immediate,
};

// Forks a child that runs `body` with an alarm set and ends as `exit` says with what `body`
// returned; an exception out of `body` terminates the child. Returns the child's pid for
// `wait_for_child` (below 0 when fork failed). The parent's C streams are flushed first, so what
// they buffered is not written twice.
inline pid_t start_child(const std::function<int()>& body, ChildExit exit = ChildExit::normal) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid != 0) return pid;
  alarm(kChildAlarmSeconds);
  // Never back into the test's own code: the child would go on running the parent's tests.
  const int status = [&body]() noexcept { return body(); }();
  if (exit == ChildExit::immediate) _exit(status);
  std::exit(status);
}

// Runs `body` in a child (start_child) and says how the child ended (wait_for_child).
inline std::string in_child(const std::function<int()>& body, ChildExit exit = ChildExit::normal) {
  return wait_for_child(start_child(body, exit));
}

}  // namespace selvarin::test_support
