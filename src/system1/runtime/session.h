// A model session of ONNX Runtime: created from an .onnx file, run with named integer and boolean
// tensors, read back as 32-bit float tensors.
//
// `Session::create` is the one way the engine builds sessions: the environment is created with the
// first session of the process (logging level from ORT_LOG), the graph optimisation level is 3 and the
// intra-op thread count is set only when it is not 0 or the process's CPU mask is narrower than the
// machine. It may be called only after
// `ensure_onnx_runtime` reported success. Every runtime failure is a `CoreError::Model` carrying the
// runtime's message, except running out of memory, which throws std::bad_alloc. The runtime starts
// its intra-op threads while it builds the session and cannot recover when one of them fails to
// start (it waits for that thread forever), so the session is only built once that many threads are
// seen to start; otherwise creation throws std::bad_alloc.
//
// The session is created, warmed up and released on a thread it owns, whose own data the creation
// and the warm-up run make. A run happens on the calling thread when that thread has run this
// session itself before or memory is plentiful, else on the session's thread (runner.h): running
// out of memory in a run then fails that run, whichever thread asked for it, instead of ending the
// process in the C library. In a process forked after the session was made, every call runs on the
// calling thread. Once the process has begun to exit (close_onnx_runtime_for_exit), creation and runs fail
// with a Model error and release is skipped.
//
// `run` checks that every output it returns is a tensor of 32-bit floats and copies it out together
// with its concrete shape, so callers can check rank and sizes before they index anything.
//
// Locks: creation passes the loader's second once-flag (`api_once`, inside which the process's
// first creation fetches the runtime's API table, a call that passes no exit gate), then hands
// over to the session's runner and waits for its thread, which takes the process's environment
// lock (at every creation; the environment is made inside it while there is none); once made, the
// process's first session registers the exit gate's second closing behind a once-flag of its own.
// Release hands over to the runner, then ends and joins the runner's thread. A run hands over only
// from a thread not yet warm for this session whose address-space probe of 64 MiB fails; a cold
// thread whose probe succeeds runs the session itself, and is then recorded as warm for it. In a
// process forked after the session was made nothing is handed over (see above). Every other call
// into the runtime passes the exit gate (exit_gate.h). Nothing of the engine's is taken.
//
// Thread safety: a `Session` is immutable after creation and `run` may be called from several
// threads at once: the runtime runs a session from several threads, and the runs handed to the
// session's thread take turns there (the engine's models serialise their runs with a mutex of their
// own anyway).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace selvarin::runtime {

enum class ElementType : std::uint8_t { Int64, Bool };

// A named input over caller-owned memory. The memory is not copied and must stay alive and unchanged
// until `run` returns. Boolean values are one byte each, 0 or 1.
struct InputTensor {
  std::string name;
  ElementType type = ElementType::Int64;
  std::vector<std::int64_t> shape;
  const void* data = nullptr;
  std::size_t bytes = 0;

  static InputTensor int64(std::string name, std::vector<std::int64_t> shape,
                           std::span<const std::int64_t> values);
  static InputTensor boolean(std::string name, std::vector<std::int64_t> shape,
                             std::span<const std::uint8_t> values);
};

// A float output copied out of the runtime: `values` holds exactly the product of `shape` values,
// row-major.
struct OutputTensor {
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// The most intra-op threads a session may ask for. More threads than cores only add switching,
// and each costs the runtime a stack and its own work queue; 256 is above the cores of the
// machines this runs on, and low enough that a mistaken count cannot exhaust the process.
inline constexpr std::uint64_t kMaxIntraThreads = 256;

class Session {
 public:
  // Creates a session for the model file at `model_path`. `intra_threads` 0 lets the runtime choose
  // (the size of the process's CPU mask when that is narrower than the machine); any other value,
  // at most kMaxIntraThreads (callers read it with that bound), is passed on. A missing file fails
  // with "File at `{path}` does not exist". `warm_up`, a tiny valid input, is run once on every
  // output before the session is returned, so that the runtime's threads have made their own data;
  // its outcome is dropped, unless it ran out of memory.
  static Result<Session> create(const std::string& model_path, std::uint64_t intra_threads,
                                std::span<const InputTensor> warm_up = {});

  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Names of the model's graph inputs and outputs, in the model's order.
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;
  bool has_output(std::string_view name) const;

  // Runs the model on `inputs` and returns the outputs named in `outputs`, in that order. Inputs whose
  // byte size does not match their shape, boolean bytes other than 0 and 1, outputs that are not
  // tensors of 32-bit floats, and every runtime failure give `CoreError::Model`.
  Result<std::vector<OutputTensor>> run(std::span<const InputTensor> inputs,
                                        std::span<const std::string> outputs) const;

 private:
  struct Impl;
  explicit Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Same as `Session::create`: the engine's name for building a session.
Result<Session> create_model_session(const std::string& model_path, std::uint64_t intra_threads,
                                     std::span<const InputTensor> warm_up = {});

}  // namespace selvarin::runtime
