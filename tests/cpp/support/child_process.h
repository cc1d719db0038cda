// Waiting for a forked child in a test.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <string>

namespace selvarin::test_support {

// Waits for the child `pid` (as fork returned it): empty when it exited with status 0, else how it
// ended.
inline std::string child_failure(pid_t pid) {
  if (pid < 0) return "fork failed";
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFSIGNALED(status)) return "the child was ended by signal " + std::to_string(WTERMSIG(status));
  return "the child exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace selvarin::test_support
