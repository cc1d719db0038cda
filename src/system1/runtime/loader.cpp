// Locating, opening and verifying the ONNX Runtime shared library, once per process.
//
// Location takes the first rule that applies: the caller's explicit path, the environment variable
// ORT_DYLIB_PATH (when its value is valid UTF-8), or a probe. The probe starts a Python interpreter
// (VOND_PYTHON, else "python3") with a one-line script that prints the directory holding the
// onnxruntime package's native libraries, decodes its output lossily, trims it, and picks a library
// file in that directory by name. The chosen file is opened with lazy binding, must export
// OrtGetApiBase, and must report a version whose middle number is at least 23.
//
// A package directory holds the runtime next to its providers helper
// (libonnxruntime_providers_shared.so), and both pass the file-name test. Taking whichever the listing
// happens to yield first would make the outcome depend on the file system's order and could open the
// helper, which is not the runtime. So among the accepted names, in listing order, the first file that
// actually exports OrtGetApiBase wins; when none does, the first accepted name is used and opening it
// reports why it is unusable.
//
// The outcome of the first attempt, failure included, is stored behind a once-guard and returned to
// every later caller; nothing is retried and the library is never closed.

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "core/file.h"
#include "system1/runtime/exit_gate.h"
#include "system1/runtime/loader_internal.h"
#include "system1/runtime/runtime.h"

extern char** environ;

namespace selvarin::runtime::detail {
namespace {

constexpr std::string_view kLibraryPrefix = "libonnxruntime";
constexpr std::string_view kLayerName = "selvarin's ONNX Runtime layer (C API 23)";

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The environment variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> executable_directory() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buf.size()) {
      std::string exe(buf.data(), static_cast<std::size_t>(n));
      std::size_t slash = exe.rfind('/');
      if (slash == std::string::npos) return std::nullopt;
      return exe.substr(0, slash == 0 ? 1 : slash);
    }
    buf.resize(buf.size() * 2);
  }
}

// Does the file at `path` export OrtGetApiBase? A file that does stays loaded: it is about to be
// opened as the runtime, which is never closed.
bool exports_api_base(const std::string& path) {
  std::string resolved = resolve_library_path(path);
  if (has_nul(resolved)) return false;
  void* h = ::dlopen(resolved.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return false;
  if (::dlsym(h, "OrtGetApiBase") != nullptr) return true;
  ::dlclose(h);
  return false;
}

// Reads both pipes until they close; only standard output is kept.
std::string drain(int out_fd, int err_fd) {
  std::string out;
  char buf[4096];
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[k].fd = -1;
        --open_count;
      } else if (k == 0) {
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  return out;
}

// Process-wide state. Allocated once and never destroyed, so sessions released while the process
// exits can still reach the API table.
struct ProcessRuntime {
  std::once_flag once;
  std::atomic<bool> done{false};
  std::optional<LoadOutcome> outcome;  // written once, inside `once`
  std::once_flag api_once;  // the table's fetch, at the first session's creation
  const OrtApi* api_table = nullptr;  // written once, inside `api_once`
  ort::Api api{nullptr};
};

ProcessRuntime& process_runtime() {
  static ProcessRuntime* state = new ProcessRuntime;
  return *state;
}

}  // namespace

std::string os_error_text(int error_number) { return CoreError::io_os(error_number).text(); }

bool accept_library_file_name(std::string_view name) {
  if (name == "onnxruntime.dll") return true;
  if (name.size() < kLibraryPrefix.size() || !name.starts_with(kLibraryPrefix)) return false;
  return name.ends_with(".dylib") || name.find(".so") != std::string_view::npos;
}

bool version_accepted(std::string_view version) {
  std::size_t first = version.find('.');
  if (first == std::string_view::npos) return false;
  std::string_view middle = version.substr(first + 1);
  middle = middle.substr(0, middle.find('.'));
  if (!middle.empty() && middle.front() == '+') middle.remove_prefix(1);
  if (middle.empty()) return false;
  std::uint32_t number = 0;
  auto [end, ec] = std::from_chars(middle.data(), middle.data() + middle.size(), number);
  if (ec != std::errc() || end != middle.data() + middle.size()) return false;
  return number >= ort::kApiVersion;
}

std::string version_refusal_text(std::string_view path, std::string_view version) {
  std::string text(kLayerName);
  text += " is not compatible with the ONNX Runtime binary found at `";
  text += path;
  text += "`; expected version >= '1.";
  text += std::to_string(ort::kApiVersion);
  text += ".x', but got '";
  text += version;
  text += "'";
  return text;
}

int ort_log_level(const char* value) {
  // Unset, the runtime reports only fatal failures: it writes its records to the process's
  // standard error, which belongs to the host, and every failure it reports to us reaches the
  // caller as an error anyway.
  if (value == nullptr) return 4;
  std::string_view v(value);
  if (v == "verbose") return 0;
  if (v == "info") return 1;
  if (v == "warning") return 2;
  if (v == "fatal") return 4;
  return 3;
}

std::string resolve_library_path(const std::string& path) {
  if (!path.empty() && path.front() == '/') return path;
  if (std::optional<std::string> dir = executable_directory()) {
    std::string joined = join_path(*dir, path);
    struct stat st;
    if (!has_nul(joined) && ::stat(joined.c_str(), &st) == 0) return joined;
  }
  return path;
}

Expected<std::string, std::string> run_probe_interpreter(const std::string& interpreter) {
  auto failed = [&](int err) -> Expected<std::string, std::string> {
    return Unexpected{"no ONNX Runtime library given and `" + interpreter +
                      "` failed: " + os_error_text(err)};
  };
  if (has_nul(interpreter)) return failed(EINVAL);
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return failed(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out_pipe[0]), ::close(out_pipe[1]);
    return failed(err);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::string script(kProbeScript);
  std::string dash_c = "-c";
  std::string program = interpreter;
  char* argv[] = {program.data(), dash_c.data(), script.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]), ::close(err_pipe[0]);
    return failed(rc);
  }
  std::string out = drain(out_pipe[0], err_pipe[0]);
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The exit status is deliberately not examined: a directory printed before a failure is used.
  return out;
}

Expected<std::string, std::string> choose_library_in_directory(const std::string& dir) {
  auto cannot_read = [&](int err) -> Expected<std::string, std::string> {
    return Unexpected{"cannot read " + dir + ": " + os_error_text(err)};
  };
  if (has_nul(dir)) return cannot_read(EINVAL);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return cannot_read(errno);
  std::vector<std::string> accepted;
  while (dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!is_valid_utf8(name) || !accept_library_file_name(name)) continue;
    accepted.push_back(join_path(dir, name));
  }
  ::closedir(d);
  if (accepted.empty()) return Unexpected{"no libonnxruntime in " + dir};
  for (const std::string& candidate : accepted) {
    if (exports_api_base(candidate)) return candidate;
  }
  return accepted.front();
}

Expected<std::string, std::string> probe_library_path() {
  std::string interpreter = utf8_env("VOND_PYTHON").value_or("python3");
  SELVARIN_TRY(std::string raw, run_probe_interpreter(interpreter));
  std::string decoded = to_valid_utf8(raw);
  return choose_library_in_directory(std::string(trim_white_space(decoded)));
}

LoadOutcome open_onnx_runtime(const std::string& path) {
  std::string resolved = resolve_library_path(path);
  if (has_nul(resolved)) {
    return Unexpected{"failed to load from `" + resolved + "`: the path contains a NUL byte"};
  }
  void* handle = ::dlopen(resolved.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Unexpected{"failed to load from `" + resolved + "`: " + (why ? why : "unknown error")};
  }
  void* symbol = ::dlsym(handle, "OrtGetApiBase");
  if (symbol == nullptr) {
    ::dlclose(handle);
    return Unexpected{resolved + " does not export `OrtGetApiBase`"};
  }
  auto get_api_base = reinterpret_cast<OrtGetApiBaseFn>(symbol);
  const OrtApiBase* base = get_api_base();
  const char* version = nullptr;
  if (base != nullptr && base->GetVersionString != nullptr) version = base->GetVersionString();
  std::string version_text = version ? version : "";
  if (base == nullptr || base->GetApi == nullptr || !version_accepted(version_text)) {
    ::dlclose(handle);
    return Unexpected{version_refusal_text(resolved, version_text)};
  }
  return OpenedLibrary{path, handle, base};
}

LoadOutcome locate_and_init_onnx_runtime(const std::optional<std::string>& ort_dylib) {
  std::string path;
  if (ort_dylib) {
    path = *ort_dylib;
  } else if (std::optional<std::string> from_env = utf8_env("ORT_DYLIB_PATH")) {
    path = *from_env;
  } else {
    auto probed = probe_library_path();
    if (!probed) return Unexpected{std::move(probed).error()};
    path = std::move(probed).value();
  }
  LoadOutcome opened = open_onnx_runtime(path);
  if (!opened) return Unexpected{"loading " + path + ": " + opened.error()};
  return opened;
}

Result<const ort::Api*> onnx_runtime_api() {
  ProcessRuntime& rt = process_runtime();
  if (!rt.done.load(std::memory_order_acquire)) {
    return Unexpected{CoreError::model("ONNX Runtime has not been initialised")};
  }
  if (!*rt.outcome) return Unexpected{CoreError::model(rt.outcome->error())};
  std::call_once(rt.api_once, [&rt] {
    const OpenedLibrary& lib = rt.outcome->value();
    rt.api_table = lib.base->GetApi(ort::kApiVersion);
    rt.api = ort::Api(rt.api_table);
  });
  if (rt.api_table == nullptr) {
    return Unexpected{CoreError::model("the ONNX Runtime library at `" + rt.outcome->value().path +
                                       "` does not provide API version 23")};
  }
  return &rt.api;
}

}  // namespace selvarin::runtime::detail

namespace selvarin::runtime {

Result<Unit> ensure_onnx_runtime(const std::optional<std::string>& ort_dylib) {
  detail::ProcessRuntime& rt = detail::process_runtime();
  std::call_once(rt.once, [&] {
    rt.outcome.emplace(detail::locate_and_init_onnx_runtime(ort_dylib));
    // After the library's static objects, so that the gate closes before they are destroyed.
    if (*rt.outcome) detail::close_runtime_gate_at_exit();
    rt.done.store(true, std::memory_order_release);
  });
  if (!*rt.outcome) return Unexpected{CoreError::model(rt.outcome->error())};
  return Unit{};
}

void close_onnx_runtime_for_exit() { detail::runtime_gate().close(); }

}  // namespace selvarin::runtime
