/*
 * Hashes strings with SipHash under a key drawn once per process. `draw_key` fills two 64-bit
 * words from `getrandom`, then from /dev/urandom, and falls back to the clock, an address and the
 * pid. `process_hash_key` keeps that key in a function-local static. `siphash` absorbs the input
 * as little-endian 8-byte words, then one final word carrying the tail bytes and the length.
 */
#include "core/string_hash.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace selvarin {

namespace {

// Undefined for b of 0 or 64; every caller passes a constant between 13 and 32.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m, int c) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  }
};

// Takes p[0] as the lowest byte, so the result does not depend on the host's byte order.
inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

// True only when all n bytes arrived; EINTR retries, and any other `getrandom` error falls back to
// reading the device.
bool fill_random(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return true;
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file (0) or an error other than EINTR ends the read short, so the result is false.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  return got == n;
}

HashKey draw_key() {
  HashKey key;
  std::uint64_t words[2] = {0, 0};
  if (!fill_random(words, sizeof words)) {
    // No entropy source at all: the clock and an address still differ between processes.
    static int anchor = 0;
    words[0] = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    words[1] = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor)) ^
               (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  key.k0 = words[0];
  key.k1 = words[1];
  return key;
}

}  // namespace

std::uint64_t siphash(std::string_view s, HashKey key, int c, int d) noexcept {
  SipState st{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL, key.k0 ^ 0x6c7967656e657261ULL,
              key.k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  // n rounded down to a multiple of 8: for n = 13, whole = 8 and five tail bytes remain.
  const std::size_t whole = n & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) st.absorb(load_le64(p + i), c);
  // The low byte of the length goes in the top byte, with the tail bytes below it: for n = 13, the
  // top byte is 13 and bytes 8 to 12 fill bytes 0 to 4.
  std::uint64_t last = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t i = whole; i < n; ++i) last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
  st.absorb(last, c);
  st.v2 ^= 0xff;
  for (int i = 0; i < d; ++i) st.round();
  return st.v0 ^ st.v1 ^ st.v2 ^ st.v3;
}

HashKey process_hash_key() noexcept {
  static const HashKey key = draw_key();
  return key;
}

std::uint64_t string_hash(std::string_view s) noexcept { return siphash(s, process_hash_key(), 1, 3); }

}  // namespace selvarin
