// The process-wide ONNX Runtime: located, opened and verified once, on the first model load.
//
// The engine is not linked against ONNX Runtime. The first call of `ensure_onnx_runtime` in the
// process finds the shared library (the given path, else the environment variable ORT_DYLIB_PATH,
// else a probe that asks a Python interpreter where its onnxruntime package keeps its native part),
// opens it, checks that it reports version 1.23 or newer, and stores the outcome. That outcome,
// failure included, holds for the rest of the process: later calls ignore their path and return it.
// The library is never closed.
//
// Thread safety: any number of threads may call `ensure_onnx_runtime` at once; the first runs the
// location while the others wait for its outcome, which is read without a lock afterwards.
// Locks: the loader's once-flag; inside it the location (which may start a Python interpreter and
// wait for it), the opening of the library (`dlopen`, `OrtGetApiBase`, its version: calls into the
// runtime that pass no exit gate) and the registration of the exit gate's first closing
// (exit_gate.h). `close_onnx_runtime_for_exit` waits for the calls inside the gate to leave.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace selvarin::runtime {

// Returns success when the process's ONNX Runtime is usable, else `CoreError::Model` carrying a copy
// of the stored failure text. Only the first call of the process uses `ort_dylib`.
Result<Unit> ensure_onnx_runtime(const std::optional<std::string>& ort_dylib);

// For the host's exit: lets no call of a session into the runtime start from now on (a model's load
// or run then fails with a Model error, its release is skipped) and waits for the calls in flight
// to finish. A load still opens the library first when none has (those calls pass no gate,
// exit_gate.h). The runtime closes itself from an exit function registered when it is loaded
// (without waiting) and again, waiting, from one registered after the process's first session,
// which runs before the runtime destroys the static objects it had made by then; a host that can
// exit while the first session is being made (the runtime makes most of its static objects then)
// calls this before the C library's exit functions run. Idempotent.
void close_onnx_runtime_for_exit();

}  // namespace selvarin::runtime
