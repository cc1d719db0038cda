#include "core/utf8.h"

namespace selvarin {

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.len));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    i += c.len;
  }
  return out;
}

namespace {

inline bool ascii_space(unsigned char b) { return b == 0x20 || (b >= 0x09 && b <= 0x0D); }

// Byte length of a White_Space character that ends `s`, or 0. Every White_Space character above
// ASCII is C2 85, C2 A0, or three bytes led by E1, E2 or E3.
std::size_t trailing_space_len(std::string_view s) {
  const std::size_t n = s.size();
  const auto b = [&](std::size_t back) { return static_cast<unsigned char>(s[n - back]); };
  if (n >= 1 && b(1) < 0x80) return ascii_space(b(1)) ? 1 : 0;
  if (n >= 2 && b(2) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (n >= 3) {
    const unsigned char l = b(3);
    if (l == 0xE1 || l == 0xE2 || l == 0xE3) {
      const Utf8Char c = decode_utf8(s, n - 3);
      if (c.valid && c.len == 3 && is_white_space(c.cp)) return 3;
    }
  }
  return 0;
}

}  // namespace

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid || !is_white_space(c.cp)) break;
    i += c.len;
  }
  s.remove_prefix(i);
  while (!s.empty()) {
    const std::size_t k = trailing_space_len(s);
    if (k == 0) break;
    s.remove_suffix(k);
  }
  return s;
}

}  // namespace selvarin
