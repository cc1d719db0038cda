// Shared helpers of the runtime tests: fixture locations, temporary directories, child processes.
//
// Fixtures: the directory written by tools/make_fixtures.py, taken from SELVARIN_TEST_FIXTURES when
// set, else the build's fixture directory (the ctest fixture step fills it). The ONNX Runtime library
// used by the tests: SELVARIN_ORT_LIBRARY when set, else the path the fixture step found in the
// installed onnxruntime package (fixtures/ort_library.txt).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace selvarin::runtime::testing {

inline std::string fixture_dir() {
  const char* env = std::getenv("SELVARIN_TEST_FIXTURES");
  return env && *env ? env : SELVARIN_RUNTIME_FIXTURES;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Empty when no library is known; tests then fail with a clear message.
inline std::string ort_library() {
  const char* env = std::getenv("SELVARIN_ORT_LIBRARY");
  if (env && *env) return env;
  std::string text = read_file(fixture_dir() + "/ort_library.txt");
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

inline std::string model_path(const std::string& relative) { return fixture_dir() + "/" + relative; }

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "selvarin-rt-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  void write(const std::string& name, const std::string& content, bool executable = false) const {
    {
      std::ofstream out(file(name), std::ios::binary);
      out << content;
    }
    if (executable) std::filesystem::permissions(file(name), std::filesystem::perms::owner_all);
  }
  void link(const std::string& name, const std::string& target) const {
    std::filesystem::create_symlink(target, file(name));
  }

 private:
  std::string path_;
};

struct ChildResult {
  int exit_status = -1;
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
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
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
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return result;
}

}  // namespace selvarin::runtime::testing
