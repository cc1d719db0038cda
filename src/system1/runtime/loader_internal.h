// Internal pieces of the ONNX Runtime loader, exposed for the session code and for tests.
#pragma once

#include "core/utf8.h"

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "system1/runtime/ort_api.h"

namespace selvarin::runtime::detail {

// An opened, accepted runtime library.
struct OpenedLibrary {
  std::string path;  // the path as located
  void* handle = nullptr;
  const OrtApiBase* base = nullptr;
};

using LoadOutcome = Expected<OpenedLibrary, std::string>;

// --- location ---
inline constexpr std::string_view kProbeScript =
    "import onnxruntime,os;print(os.path.join(os.path.dirname(onnxruntime.__file__),'capi'))";

// The whole location and opening; does not touch the process-wide outcome.
LoadOutcome locate_and_init_onnx_runtime(const std::optional<std::string>& ort_dylib);

// The probe: runs the interpreter and picks the library in the directory it prints.
Expected<std::string, std::string> probe_library_path();

// Runs `interpreter -c <probe script>` with stdin closed; returns its raw standard output.
Expected<std::string, std::string> run_probe_interpreter(const std::string& interpreter);

// Picks the library file in `dir` (listing order; see the .cpp for the preference).
Expected<std::string, std::string> choose_library_in_directory(const std::string& dir);

// The file-name test of the probe.
bool accept_library_file_name(std::string_view name);

// --- opening ---
// A relative path is tried against the directory of the running executable first.
std::string resolve_library_path(const std::string& path);
// Opens and verifies the library; failures are the texts that follow "loading {}: ".
LoadOutcome open_onnx_runtime(const std::string& path);
// The version rule: the middle number of "major.minor[.patch…]" must be at least 23.
bool version_accepted(std::string_view version);
std::string version_refusal_text(std::string_view path, std::string_view version);

// --- text helpers ---
using ::selvarin::is_valid_utf8;
// The operating system's text of an error number, as the engine shows it.
std::string os_error_text(int error_number);

// --- environment ---
// The logging level for the value of ORT_LOG: "verbose" 0, "info" 1, "warning" 2, "fatal" 4, any other
// value 3; unset (nullptr) 4, so that the runtime writes nothing to standard error by default.
int ort_log_level(const char* value);

// --- access for sessions ---
// The API table of version 23 of the process's runtime: a Model error when ensure_onnx_runtime has
// not succeeded in this process, or when the library does not provide the table.
// Locks: the loader's second once-flag (`api_once`), inside which the first call fetches the table
// (`GetApi`, a call into the runtime that passes no exit gate); nothing is taken inside it.
Result<const ort::Api*> onnx_runtime_api();

}  // namespace selvarin::runtime::detail
