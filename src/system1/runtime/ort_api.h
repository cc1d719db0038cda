// Internal: our own minimal declarations of the ONNX Runtime C API.
//
// No runtime header is available to us, so this file declares only what the engine calls: opaque
// handle types, the two members of OrtApiBase, the enum values we pass or read (as plain ints, which
// is ABI-identical to the C enums) and one function-pointer type per entry of the API table that we
// use. The table returned by GetApi(23) holds only function pointers; entry i sits at index i of an
// array of `void*`. Entries are appended over versions and never reordered, and every slot used here
// is at most 389, the last slot of table version 23.
//
// Never include this header from a public header.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {
struct OrtEnv;
struct OrtStatus;
struct OrtSessionOptions;
struct OrtSession;
struct OrtRunOptions;
struct OrtMemoryInfo;
struct OrtAllocator;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtApi;  // never dereferenced as a struct: read as an array of entries

struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version) noexcept;
  const char* (*GetVersionString)() noexcept;
};

using OrtGetApiBaseFn = const OrtApiBase* (*)() noexcept;
}

namespace selvarin::runtime::ort {

inline constexpr std::uint32_t kApiVersion = 23;

// Element types (ONNXTensorElementDataType).
inline constexpr int kElemFloat = 1;
inline constexpr int kElemInt64 = 7;
inline constexpr int kElemBool = 9;
// ONNXType.
inline constexpr int kTypeTensor = 1;
// OrtAllocatorType / OrtMemType used for caller-owned CPU buffers.
inline constexpr int kArenaAllocator = 1;
inline constexpr int kMemTypeDefault = 0;

// The table entries we call, by slot.
enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kEnableTelemetryEvents = 5,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionGraphOptimizationLevel = 23,
  kSetIntraOpNumThreads = 24,
  kSessionGetInputCount = 30,
  kSessionGetOutputCount = 31,
  kSessionGetInputName = 36,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kIsTensor = 50,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseSessionOptions = 100,
  kReleaseTensorTypeAndShapeInfo = 99,
  kLastSlotOfVersion23 = 389,
};

// Function-pointer types of those entries, in the System V C convention.
using GetErrorMessageFn = const char* (*)(const OrtStatus*) noexcept;
using CreateEnvFn = OrtStatus* (*)(int level, const char* log_id, OrtEnv** out) noexcept;
using EnableTelemetryEventsFn = OrtStatus* (*)(const OrtEnv*) noexcept;
using CreateSessionFn = OrtStatus* (*)(const OrtEnv*, const char* path, const OrtSessionOptions*,
                                       OrtSession** out) noexcept;
using RunFn = OrtStatus* (*)(OrtSession*, const OrtRunOptions*, const char* const* input_names,
                             const OrtValue* const* inputs, std::size_t input_count,
                             const char* const* output_names, std::size_t output_count,
                             OrtValue** outputs) noexcept;
using CreateSessionOptionsFn = OrtStatus* (*)(OrtSessionOptions** out) noexcept;
using SetGraphOptimizationLevelFn = OrtStatus* (*)(OrtSessionOptions*, int level) noexcept;
using SetIntraOpNumThreadsFn = OrtStatus* (*)(OrtSessionOptions*, int threads) noexcept;
using SessionGetCountFn = OrtStatus* (*)(const OrtSession*, std::size_t* out) noexcept;
using SessionGetNameFn = OrtStatus* (*)(const OrtSession*, std::size_t index, OrtAllocator*,
                                        char** out) noexcept;
using CreateTensorWithDataFn = OrtStatus* (*)(const OrtMemoryInfo*, void* data, std::size_t bytes,
                                              const std::int64_t* shape, std::size_t rank,
                                              int element_type, OrtValue** out) noexcept;
using IsTensorFn = OrtStatus* (*)(const OrtValue*, int* out) noexcept;
using GetTensorMutableDataFn = OrtStatus* (*)(OrtValue*, void** out) noexcept;
using GetTensorElementTypeFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, int* out) noexcept;
using GetDimensionsCountFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*,
                                            std::size_t* out) noexcept;
using GetDimensionsFn = OrtStatus* (*)(const OrtTensorTypeAndShapeInfo*, std::int64_t* out,
                                       std::size_t length) noexcept;
using GetTensorTypeAndShapeFn = OrtStatus* (*)(const OrtValue*,
                                               OrtTensorTypeAndShapeInfo** out) noexcept;
using CreateCpuMemoryInfoFn = OrtStatus* (*)(int allocator_type, int mem_type,
                                             OrtMemoryInfo** out) noexcept;
using AllocatorFreeFn = OrtStatus* (*)(OrtAllocator*, void* block) noexcept;
using GetAllocatorWithDefaultOptionsFn = OrtStatus* (*)(OrtAllocator** out) noexcept;
using ReleaseEnvFn = void (*)(OrtEnv*) noexcept;
using ReleaseStatusFn = void (*)(OrtStatus*) noexcept;
using ReleaseMemoryInfoFn = void (*)(OrtMemoryInfo*) noexcept;
using ReleaseSessionFn = void (*)(OrtSession*) noexcept;
using ReleaseValueFn = void (*)(OrtValue*) noexcept;
using ReleaseSessionOptionsFn = void (*)(OrtSessionOptions*) noexcept;
using ReleaseTensorTypeAndShapeInfoFn = void (*)(OrtTensorTypeAndShapeInfo*) noexcept;

// A view of the API table of version 23.
class Api {
 public:
  explicit Api(const OrtApi* table) : table_(reinterpret_cast<void* const*>(table)) {}

  template <class Fn>
  Fn get(Slot slot) const {
    static_assert(sizeof(Fn) == sizeof(void*));
    return reinterpret_cast<Fn>(table_[slot]);
  }

 private:
  void* const* table_;
};

}  // namespace selvarin::runtime::ort
