// The runtime tests' programs run in child processes, beside the helpers all the C++ tests share
// (fixture locations, the ONNX Runtime library, temporary directories: support/test_support.h;
// forked children and the waiting for a child: support/child_process.h).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/test_support.h"

extern char** environ;

namespace selvarin::runtime::testing {

using test_support::fixture_dir;
using test_support::ort_library;
using test_support::read_file;
using test_support::TempDir;

inline std::string model_path(const std::string& relative) { return fixture_dir() + "/" + relative; }

struct ChildResult {
  std::string ended;  // as test_support::wait_for_child says it, or why the program did not start
  std::string out;
  std::string err;
};

// Environment changes of a child: a value sets the variable, nullopt removes it.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Runs `program args...` with the test's environment minus the loader's variables (ORT_DYLIB_PATH,
// VOND_PYTHON, ORT_LOG), then `changes` applied; optionally in working directory `cwd`.
inline ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                             EnvChanges changes = {}, const std::string& cwd = {}) {
  for (const char* name : {"ORT_DYLIB_PATH", "VOND_PYTHON", "ORT_LOG"}) {
    changes.try_emplace(name, std::nullopt);
  }
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env_strings.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  ChildResult result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.ended = std::string("no pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc == 0) {
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[4096];
    while (open_count > 0 && ::poll(fds, 2, -1) >= 0) {
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || fds[k].revents == 0) continue;
        ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[k].fd = -1;
          --open_count;
        } else {
          sinks[k]->append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    result.ended = test_support::wait_for_child(pid);
  } else {
    result.ended = std::string("posix_spawn failed: ") + std::strerror(rc);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

}  // namespace selvarin::runtime::testing
