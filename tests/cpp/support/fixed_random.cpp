// Test support: a process whose draws of random bytes repeat from run to run.
//
// The engine draws its string hash key from getrandom once per process (core/string_hash.h), and
// how its hashed tables and hash shards fill, and so how many allocations a call makes, follows from
// that key. An executable that compiles this file has a getrandom of its own, which fills every
// request with the same fixed bytes: the n-th allocation of a call is then the same one in every
// run, and an allocation failure injected there replays. Nothing the engine answers depends on the
// key, so the tests see the same replies as with a random one.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" ssize_t getrandom(void* out, std::size_t n, unsigned int /*flags*/) {
  std::uint64_t state = 0x5e1a7a1d5e1a7a1dULL;
  auto* p = static_cast<unsigned char*>(out);
  for (std::size_t at = 0; at < n; at += 8) {
    // splitmix64: well-mixed words from a counter.
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(p + at, &z, n - at < 8 ? n - at : 8);
  }
  return static_cast<ssize_t>(n);
}
