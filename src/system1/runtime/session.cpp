// Model sessions over the ONNX Runtime C API table.
//
// The process's runtime environment is created by the first session (logging level read from ORT_LOG
// at that moment, fatal records only when it is unset; log identifier "default", telemetry events
// on) and lives until the process ends; it is deliberately not released from an exit handler,
// because sessions owned by static objects, or the runtime's own static state, may already be gone
// by then, and the runtime requires every session to be released before its environment. The
// operating system reclaims it at exit.
//
// Every handle the runtime hands out is owned by a RAII wrapper that calls the matching release
// entry, and every non-null OrtStatus becomes a CoreError::Model carrying the runtime's message, with
// the status released; a status that reports the runtime running out of memory is std::bad_alloc.
// Outputs are validated (tensor, 32-bit float, non-negative dimensions whose product fits) before
// any byte is copied out. Every call into the runtime for a session is made by its Runner, on the
// runner's thread or on a caller's that may call the runtime (runner.h), with the process's runtime
// gate held (exit_gate.h).

#include "system1/runtime/session.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <utility>

#include "core/parallel.h"
#include "system1/runtime/exit_gate.h"
#include "system1/runtime/loader_internal.h"
#include "system1/runtime/ort_api.h"
#include "system1/runtime/runner.h"

namespace selvarin::runtime {
namespace {

using ort::Api;
using detail::Runner;
using detail::RuntimePass;

// The runtime catches the exceptions of its own code at its boundary and reports them as a status
// whose message ends with the exception's text ("std::bad_alloc" from the C++ allocator); its
// memory arena reports a failed allocation in words of its own. Running out of memory inside the
// runtime is running out of memory for the engine too, so it continues as std::bad_alloc to the
// call boundary.
bool reports_out_of_memory(std::string_view message) {
  return message.ends_with("std::bad_alloc") ||
         message.find("Failed to allocate memory for requested buffer of size") != std::string_view::npos;
}

Result<Unit> check(const Api& api, OrtStatus* status) {
  if (status == nullptr) return Unit{};
  struct Release {
    const Api& api;
    OrtStatus* status;
    ~Release() { api.get<ort::ReleaseStatusFn>(ort::kReleaseStatus)(status); }
  } release{api, status};
  const char* message = api.get<ort::GetErrorMessageFn>(ort::kGetErrorMessage)(status);
  const std::string_view text = message ? std::string_view(message) : "unknown ONNX Runtime error";
  if (reports_out_of_memory(text)) throw std::bad_alloc();
  return Unexpected{CoreError::model(std::string(text))};
}

template <class T, ort::Slot kSlot, class Fn>
struct Releaser {
  const Api* api = nullptr;
  void operator()(T* p) const noexcept {
    if (p != nullptr) api->get<Fn>(kSlot)(p);
  }
};

using SessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions,
                    Releaser<OrtSessionOptions, ort::kReleaseSessionOptions, ort::ReleaseSessionOptionsFn>>;
using SessionPtr =
    std::unique_ptr<OrtSession, Releaser<OrtSession, ort::kReleaseSession, ort::ReleaseSessionFn>>;
using ValuePtr = std::unique_ptr<OrtValue, Releaser<OrtValue, ort::kReleaseValue, ort::ReleaseValueFn>>;
using TypeShapePtr = std::unique_ptr<
    OrtTensorTypeAndShapeInfo,
    Releaser<OrtTensorTypeAndShapeInfo, ort::kReleaseTensorTypeAndShapeInfo,
             ort::ReleaseTensorTypeAndShapeInfoFn>>;

// A name allocated by the runtime's default allocator, freed through it.
struct AllocatedName {
  const Api* api;
  OrtAllocator* allocator;
  char* text = nullptr;
  ~AllocatedName() {
    if (text != nullptr) {
      // A destructor cannot report; a failed free is only released.
      OrtStatus* st = api->get<ort::AllocatorFreeFn>(ort::kAllocatorFree)(allocator, text);
      api->get<ort::ReleaseStatusFn>(ort::kReleaseStatus)(st);
    }
  }
};

// The process's environment, created with the first session and never released (see above), and
// the description of CPU memory that every input tensor is made with. The runtime ends the process
// when it cannot allocate that description (the entry does not report it), so it is made once, here,
// instead of once per run.
struct SharedEnv {
  std::mutex mutex;  // taken by every creation; guards `env` and `cpu`, made while they are missing
  OrtEnv* env = nullptr;
  OrtMemoryInfo* cpu = nullptr;
};

Result<const SharedEnv*> shared_env(const Api& api) {
  static SharedEnv* shared = new SharedEnv;
  std::lock_guard<std::mutex> lock(shared->mutex);
  if (shared->env == nullptr) {
    const int level = detail::ort_log_level(std::getenv("ORT_LOG"));
    OrtEnv* env = nullptr;
    SELVARIN_TRY_VOID(check(api, api.get<ort::CreateEnvFn>(ort::kCreateEnv)(level, "default", &env)));
    Result<Unit> telemetry =
        check(api, api.get<ort::EnableTelemetryEventsFn>(ort::kEnableTelemetryEvents)(env));
    if (!telemetry) {
      api.get<ort::ReleaseEnvFn>(ort::kReleaseEnv)(env);
      return Unexpected{std::move(telemetry).error()};
    }
    shared->env = env;
  }
  if (shared->cpu == nullptr) {
    SELVARIN_TRY_VOID(check(api, api.get<ort::CreateCpuMemoryInfoFn>(ort::kCreateCpuMemoryInfo)(
                                     ort::kArenaAllocator, ort::kMemTypeDefault, &shared->cpu)));
  }
  return shared;
}

Result<std::vector<std::string>> read_names(const Api& api, const OrtSession* session, bool inputs) {
  OrtAllocator* allocator = nullptr;
  SELVARIN_TRY_VOID(check(api, api.get<ort::GetAllocatorWithDefaultOptionsFn>(
                                   ort::kGetAllocatorWithDefaultOptions)(&allocator)));
  std::size_t count = 0;
  auto count_fn = api.get<ort::SessionGetCountFn>(inputs ? ort::kSessionGetInputCount
                                                         : ort::kSessionGetOutputCount);
  SELVARIN_TRY_VOID(check(api, count_fn(session, &count)));
  auto name_fn = api.get<ort::SessionGetNameFn>(inputs ? ort::kSessionGetInputName
                                                       : ort::kSessionGetOutputName);
  std::vector<std::string> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    AllocatedName name{&api, allocator};
    SELVARIN_TRY_VOID(check(api, name_fn(session, i, allocator, &name.text)));
    names.emplace_back(name.text ? name.text : "");
  }
  return names;
}

CoreError model_error(std::string text) { return CoreError::model(std::move(text)); }

// `body()` with the process's runtime gate held; once the process has begun to exit (see
// exit_gate.h), what a call into a session gives instead.
template <class Body>
auto inside_runtime(Body&& body) -> decltype(body()) {
  const RuntimePass pass;
  if (!pass) return Unexpected{model_error("ONNX Runtime is no longer available: the process is exiting")};
  return body();
}

// The intra-op count a session asks the runtime for. Left to choose (0), the runtime starts one
// thread per core of the machine and pins each to its core, outside a narrower CPU mask of the
// process (taskset, cpusets) too; under such a mask the count is the mask's size, which the runtime
// neither pins nor exceeds. With the whole machine, the runtime's choice stands.
std::uint64_t intra_op_count(std::uint64_t asked) {
  if (asked != 0) return asked;
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  const long allowed = CPU_COUNT(&mask);
  if (allowed <= 0 || allowed >= sysconf(_SC_NPROCESSORS_CONF)) return 0;
  return std::min<std::uint64_t>(static_cast<std::uint64_t>(allowed), kMaxIntraThreads);
}

// The threads a session starts: its runner (runner.h) and the runtime's intra-op pool, which has
// one thread fewer than its parallelism (the thread that runs the session is the other); left to
// choose, the runtime takes one per physical core, which the hardware threads bound from above.
// Each of them has the default stack and, as measured, an allocation arena of the C library beside
// it (runner.h), up to eight arenas per core; past that, threads share them. The check asks for all
// of that at once, so that the start of the runner and the runtime's own start of the pool, which
// follow at once, do not come near the edge.
bool session_threads_can_start(std::uint64_t intra_threads) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::uint64_t parallelism = intra_threads != 0 ? intra_threads : cores;
  const auto threads = static_cast<std::size_t>(std::max<std::uint64_t>(parallelism, 1));
  return parallel::threads_can_start(threads, 0, std::min(threads, 8 * cores) * detail::kThreadArenaBytes);
}

// Product of non-negative dimensions, or nothing when one is negative or the product overflows.
std::optional<std::size_t> element_count(std::span<const std::int64_t> shape) {
  std::size_t count = 1;
  for (std::int64_t d : shape) {
    if (d < 0) return std::nullopt;
    auto ud = static_cast<std::uint64_t>(d);
    if (ud != 0 && count > std::numeric_limits<std::size_t>::max() / ud) return std::nullopt;
    count *= static_cast<std::size_t>(ud);
  }
  return count;
}

Result<OutputTensor> read_output(const Api& api, const std::string& name, OrtValue* value) {
  if (value == nullptr) return Unexpected{model_error("output `" + name + "` was not produced")};
  int is_tensor = 0;
  SELVARIN_TRY_VOID(check(api, api.get<ort::IsTensorFn>(ort::kIsTensor)(value, &is_tensor)));
  if (is_tensor != 1) return Unexpected{model_error("output `" + name + "` is not a tensor")};
  OrtTensorTypeAndShapeInfo* raw_info = nullptr;
  SELVARIN_TRY_VOID(check(
      api, api.get<ort::GetTensorTypeAndShapeFn>(ort::kGetTensorTypeAndShape)(value, &raw_info)));
  TypeShapePtr info(raw_info, {&api});
  int element_type = 0;
  SELVARIN_TRY_VOID(check(api, api.get<ort::GetTensorElementTypeFn>(ort::kGetTensorElementType)(
                                   info.get(), &element_type)));
  if (element_type != ort::kElemFloat) {
    return Unexpected{model_error("output `" + name + "` has element type " +
                                  std::to_string(element_type) + ", expected 32-bit float")};
  }
  std::size_t rank = 0;
  SELVARIN_TRY_VOID(
      check(api, api.get<ort::GetDimensionsCountFn>(ort::kGetDimensionsCount)(info.get(), &rank)));
  OutputTensor out;
  out.shape.assign(rank, 0);
  SELVARIN_TRY_VOID(check(api, api.get<ort::GetDimensionsFn>(ort::kGetDimensions)(
                                   info.get(), out.shape.data(), rank)));
  std::optional<std::size_t> count = element_count(out.shape);
  if (!count || *count > out.values.max_size()) {
    return Unexpected{model_error("output `" + name + "` has an invalid shape")};
  }
  if (*count == 0) return out;
  void* data = nullptr;
  SELVARIN_TRY_VOID(
      check(api, api.get<ort::GetTensorMutableDataFn>(ort::kGetTensorMutableData)(value, &data)));
  if (data == nullptr) return Unexpected{model_error("output `" + name + "` has no data")};
  const float* first = static_cast<const float*>(data);
  out.values.assign(first, first + *count);
  return out;
}

}  // namespace

InputTensor InputTensor::int64(std::string name, std::vector<std::int64_t> shape,
                               std::span<const std::int64_t> values) {
  return {std::move(name), ElementType::Int64, std::move(shape), values.data(), values.size_bytes()};
}

InputTensor InputTensor::boolean(std::string name, std::vector<std::int64_t> shape,
                                 std::span<const std::uint8_t> values) {
  return {std::move(name), ElementType::Bool, std::move(shape), values.data(), values.size_bytes()};
}

struct Session::Impl {
  // Releases the session on its runner's thread, where it was made, before the runner ends. The
  // session is left to the process's end in a forked child, where its release would join the
  // runtime's intra-op threads of the parent, and once the process has begun to exit, when the
  // runtime may be half destroyed.
  ~Impl() {
    if (!session) return;
    auto release = [this] {
      RuntimePass pass;
      if (pass && !runner->forked()) {
        session.reset();
      } else {
        (void)session.release();
      }
    };
    runner->hand_over(release);
  }

  // The body of Session::run, wherever the runner runs it.
  Result<std::vector<OutputTensor>> run_here(std::span<const InputTensor> inputs,
                                             std::span<const std::string> outputs) const;

  const Api* api = nullptr;
  const OrtMemoryInfo* cpu = nullptr;  // the process's, shared by every session
  std::unique_ptr<Runner> runner;  // makes every call into the session
  SessionPtr session;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
};

Result<std::vector<OutputTensor>> Session::Impl::run_here(std::span<const InputTensor> inputs,
                                                          std::span<const std::string> outputs) const {
  const Impl& impl = *this;
  const Api& api = *impl.api;

  // Check every input before the runtime sees it: the runtime rejects short buffers but would
  // happily read a buffer whose shape claims less than it holds, and a bool byte other than 0 or 1
  // is not a valid bool.
  for (const InputTensor& in : inputs) {
    const std::size_t element_size = in.type == ElementType::Int64 ? 8 : 1;
    std::optional<std::size_t> count = element_count(in.shape);
    if (!count || *count > std::numeric_limits<std::size_t>::max() / element_size ||
        *count * element_size != in.bytes || (in.bytes != 0 && in.data == nullptr)) {
      return Unexpected{model_error("input `" + in.name + "` does not match its shape")};
    }
    if (in.type == ElementType::Bool) {
      const auto* bytes = static_cast<const std::uint8_t*>(in.data);
      for (std::size_t i = 0; i < in.bytes; ++i) {
        if (bytes[i] > 1) return Unexpected{model_error("input `" + in.name + "` holds a non-boolean byte")};
      }
    }
  }


  static std::int64_t empty_buffer = 0;  // stands in for the data of zero-sized inputs
  std::vector<ValuePtr> input_values;
  std::vector<const OrtValue*> input_ptrs;
  std::vector<const char*> input_names;
  input_values.reserve(inputs.size());
  for (const InputTensor& in : inputs) {
    OrtValue* value = nullptr;
    void* data = in.bytes == 0 ? static_cast<void*>(&empty_buffer) : const_cast<void*>(in.data);
    const int type = in.type == ElementType::Int64 ? ort::kElemInt64 : ort::kElemBool;
    SELVARIN_TRY_VOID(check(api, api.get<ort::CreateTensorWithDataFn>(
                                     ort::kCreateTensorWithDataAsOrtValue)(
                                     impl.cpu, data, in.bytes, in.shape.data(),
                                     in.shape.size(), type, &value)));
    input_values.emplace_back(value, Releaser<OrtValue, ort::kReleaseValue, ort::ReleaseValueFn>{&api});
    input_ptrs.push_back(value);
    input_names.push_back(in.name.c_str());
  }

  std::vector<const char*> output_names;
  output_names.reserve(outputs.size());
  for (const std::string& name : outputs) output_names.push_back(name.c_str());
  std::vector<OrtValue*> raw_outputs(outputs.size(), nullptr);
  // Room for the owners first: once the run has made its outputs, taking them must not allocate,
  // or running out of memory there would leak them.
  std::vector<ValuePtr> output_values;
  output_values.reserve(raw_outputs.size());
  OrtStatus* status = api.get<ort::RunFn>(ort::kRun)(
      impl.session.get(), nullptr, input_names.data(), input_ptrs.data(), input_ptrs.size(),
      output_names.data(), output_names.size(), raw_outputs.data());
  for (OrtValue* v : raw_outputs) {
    output_values.emplace_back(v, Releaser<OrtValue, ort::kReleaseValue, ort::ReleaseValueFn>{&api});
  }
  SELVARIN_TRY_VOID(check(api, status));

  std::vector<OutputTensor> result;
  result.reserve(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    SELVARIN_TRY(OutputTensor tensor, read_output(api, outputs[i], output_values[i].get()));
    result.push_back(std::move(tensor));
  }
  return result;
}

Session::Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

const std::vector<std::string>& Session::input_names() const { return impl_->inputs; }
const std::vector<std::string>& Session::output_names() const { return impl_->outputs; }

bool Session::has_output(std::string_view name) const {
  for (const std::string& n : impl_->outputs) {
    if (n == name) return true;
  }
  return false;
}

Result<Session> Session::create(const std::string& model_path, std::uint64_t intra_threads,
                                std::span<const InputTensor> warm_up) {
  SELVARIN_TRY(const Api* api_ptr, detail::onnx_runtime_api());
  const Api& api = *api_ptr;
  if (intra_threads > kMaxIntraThreads) throw InvariantError("intra_threads above its bound reached a session");
  struct stat st;
  if (model_path.find('\0') != std::string::npos || ::stat(model_path.c_str(), &st) != 0) {
    return Unexpected{model_error("File at `" + model_path + "` does not exist")};
  }
  // The runtime would wait forever on a FIFO and read a device without end; a directory it
  // refuses promptly in its own words.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return Unexpected{CoreError::io("not a regular file").about_file(model_path)};
  }
  const std::uint64_t threads = intra_op_count(intra_threads);
  if (!session_threads_can_start(threads)) throw std::bad_alloc();

  auto impl = std::make_unique<Impl>();
  impl->api = &api;
  impl->runner = std::make_unique<Runner>();
  std::optional<Result<Unit>> made;
  auto make = [&]() -> Result<Unit> {
    SELVARIN_TRY(const SharedEnv* shared, shared_env(api));
    impl->cpu = shared->cpu;
    OrtSessionOptions* raw_options = nullptr;
    SELVARIN_TRY_VOID(check(
        api, api.get<ort::CreateSessionOptionsFn>(ort::kCreateSessionOptions)(&raw_options)));
    SessionOptionsPtr options(raw_options, {&api});
    // Level 3 is the layout level above "extended" (2); it is not "all" (99).
    SELVARIN_TRY_VOID(check(api, api.get<ort::SetGraphOptimizationLevelFn>(
                                     ort::kSetSessionGraphOptimizationLevel)(options.get(), 3)));
    if (threads != 0) {
      SELVARIN_TRY_VOID(check(api, api.get<ort::SetIntraOpNumThreadsFn>(ort::kSetIntraOpNumThreads)(
                                       options.get(), static_cast<std::int32_t>(threads))));
    }
    OrtSession* raw_session = nullptr;
    SELVARIN_TRY_VOID(check(api, api.get<ort::CreateSessionFn>(ort::kCreateSession)(
                                     shared->env, model_path.c_str(), options.get(), &raw_session)));
    impl->session = SessionPtr(raw_session, {&api});
    if (!impl->session) return Unexpected{model_error("ONNX Runtime returned no session")};
    options.reset();
    SELVARIN_TRY(impl->inputs, read_names(api, impl->session.get(), true));
    SELVARIN_TRY(impl->outputs, read_names(api, impl->session.get(), false));
    // A run the model may refuse (its inputs are the loader's guess) makes the runtime's thread
    // data all the same; only running out of memory fails the load.
    if (!warm_up.empty()) (void)impl->run_here(warm_up, impl->outputs);
    return Unit{};
  };
  auto job = [&] { made.emplace(inside_runtime(make)); };
  // On the runner's thread, whose own data the creation and the warm-up run make.
  impl->runner->hand_over(job);
  SELVARIN_TRY_VOID(std::move(*made));
  // The first session made the runtime's function-local static objects, whose destructors run at
  // exit before the functions registered earlier.
  static std::once_flag registered;
  std::call_once(registered, [] { detail::close_runtime_gate_and_wait_at_exit(); });
  return Session(std::move(impl));
}

Result<std::vector<OutputTensor>> Session::run(std::span<const InputTensor> inputs,
                                               std::span<const std::string> outputs) const {
  std::optional<Result<std::vector<OutputTensor>>> ran;
  auto job = [&] { ran.emplace(inside_runtime([&] { return impl_->run_here(inputs, outputs); })); };
  impl_->runner->run(job);
  return std::move(*ran);
}

Result<Session> create_model_session(const std::string& model_path, std::uint64_t intra_threads,
                                     std::span<const InputTensor> warm_up) {
  return Session::create(model_path, intra_threads, warm_up);
}

}  // namespace selvarin::runtime
