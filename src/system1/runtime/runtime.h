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
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace selvarin::runtime {

// Returns success when the process's ONNX Runtime is usable, else `CoreError::Model` carrying a copy
// of the stored failure text. Only the first call of the process uses `ort_dylib`.
Result<Unit> ensure_onnx_runtime(const std::optional<std::string>& ort_dylib);

}  // namespace selvarin::runtime
