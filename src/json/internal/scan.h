// The word-at-a-time scan over string bytes that the reader and the writer share.
#pragma once

#include <cstdint>
#include <cstring>

namespace selvarin::json::internal {

// First byte at or after `p` that is a quotation mark, a backslash, below 0x20 or, when
// `kStopAtNonAscii`, above 0x7F: the bytes a string run cannot simply be copied across. Eight
// bytes are tested at once; a word with a candidate is then walked byte by byte, so a false alarm
// of the word test only costs that walk.
template <bool kStopAtNonAscii>
inline const char* scan_string_run(const char* p, const char* e) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    // (w - 0x20..) & ~w flags bytes below 0x20 (bytes >= 0x80 are never flagged by it).
    std::uint64_t special = has_zero_byte(w ^ (kOnes * '"')) | has_zero_byte(w ^ (kOnes * '\\')) |
                            ((w - kOnes * 0x20) & ~w & kHigh);
    if constexpr (kStopAtNonAscii) special |= w & kHigh;
    if (special) break;
    p += 8;
  }
  while (p != e) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (kStopAtNonAscii && c >= 0x80)) return p;
    ++p;
  }
  return p;
}

}  // namespace selvarin::json::internal
