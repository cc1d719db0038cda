// UTF-8 and Unicode white space: the one decoder, encoder and White_Space test of the project,
// shared by every reader of outside bytes (files, environment, names, process output) and by the
// text, tokenizer, JSON and engine code.
//
// Ill-formed input has one policy everywhere: an ill-formed sequence decodes as U+FFFD covering
// its maximal subpart, the longest run of bytes that starts a well-formed sequence and stands
// there (at least one byte; Unicode's "substitution of maximal subparts"). A stray continuation
// byte, a byte that never starts a sequence (C0, C1, F5-FF) and the lead of an overlong form or a
// surrogate are one byte each; a sequence cut short by another byte or by the end covers the bytes
// that were right so far. A caller that advances by `len` never reads past its view and resumes at
// the next byte that can start a character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace selvarin {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character decoded from UTF-8.
struct Utf8Char {
  char32_t cp;        // the code point; U+FFFD when the sequence is ill-formed
  std::uint32_t len;  // bytes covered, 1 to 4
  bool valid;         // false for an ill-formed sequence (a well-formed U+FFFD is valid)
};

// Decodes the character that starts at `s[i]`; requires i < s.size().
inline Utf8Char decode_utf8(std::string_view s, std::size_t i) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  const unsigned char b0 = p[i];
  if (b0 < 0x80) return {b0, 1, true};
  std::uint32_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacementCharacter, 1, false};
  }
  for (std::uint32_t k = 1; k <= need; ++k) {
    if (i + k >= n) return {kReplacementCharacter, k, false};
    const unsigned char c = p[i + k];
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {kReplacementCharacter, k, false};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, need + 1, true};
}

// True when `s` is well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing above U+10FFFF, no sequence cut off at the end.
inline bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

// Appends the UTF-8 form of a code point (at most U+10FFFF).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// `s` with every ill-formed sequence replaced by one U+FFFD (well-formed text comes back equal).
std::string to_valid_utf8(std::string_view s);

// The Unicode White_Space property: tab to carriage return, space, NEL, no-break space, ogham
// space mark, the spaces U+2000 to U+200A, line and paragraph separators, narrow no-break space,
// medium mathematical space and the ideographic space.
inline bool is_white_space(char32_t c) noexcept {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// `s` without its leading and trailing White_Space characters; an ill-formed byte is not white
// space, so trimming stops there. Views into `s`.
std::string_view trim_white_space(std::string_view s) noexcept;

}  // namespace selvarin
