// A stand-in runtime library: exports OrtGetApiBase, reports FAKE_ORT_VERSION and has no API table.
#include <cstdint>

namespace {
struct FakeApiBase {
  const void* (*get_api)(std::uint32_t) noexcept;
  const char* (*get_version_string)() noexcept;
};
const void* get_api(std::uint32_t) noexcept { return nullptr; }
const char* get_version_string() noexcept { return FAKE_ORT_VERSION; }
const FakeApiBase kBase{&get_api, &get_version_string};
}  // namespace

extern "C" __attribute__((visibility("default"))) const void* OrtGetApiBase() noexcept {
  return &kBase;
}
