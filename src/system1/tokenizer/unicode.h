// Internal Unicode helpers of the tokenizer: UTF-8 stepping and the character classes that the
// tokenizer components test, with ASCII fast paths in front of ICU's property lookups.
//
// Every string handed to these helpers inside the encoder has been validated as UTF-8 first;
// decoding and encoding are core's (core/utf8.h).
#pragma once

#include "core/utf8.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace selvarin::tokenizer::detail {

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
inline bool valid_utf8(std::string_view s) { return selvarin::is_valid_utf8(s); }

// Byte length of the UTF-8 sequence that starts with byte `b` (1 for a stray continuation byte).
inline std::size_t utf8_len(unsigned char b) {
  if (b < 0x80) return 1;
  if (b < 0xE0) return b < 0xC0 ? 1 : 2;
  if (b < 0xF0) return 3;
  return 4;
}

// Decodes the code point at `s[i]` and advances `i` past it; `s` must be valid UTF-8 (on
// anything else the reads still stay inside the view).
inline char32_t next_cp(std::string_view s, std::size_t& i) {
  const Utf8Char c = decode_utf8(s, i);
  i += c.len;
  return c.cp;
}

inline std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s) n += (b & 0xC0) != 0x80;
  return n;
}

// The character classes below answer ASCII inline (the common case on every hot loop) and hand
// everything else to the out-of-line `*_non_ascii` functions, which must only see c >= 0x80.
bool is_whitespace_non_ascii(char32_t c);
bool is_numeric_non_ascii(char32_t c);
bool is_letter_non_ascii(char32_t c);
bool is_bert_punctuation_non_ascii(char32_t c);
bool is_bert_control_non_ascii(char32_t c);
bool is_word_char_non_ascii(char32_t c);

inline bool ascii_letter(char32_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
inline bool ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Unicode White_Space.
inline bool is_whitespace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return is_whitespace_non_ascii(c);
}
// General category Nd, Nl or No.
inline bool is_numeric(char32_t c) { return c < 0x80 ? ascii_digit(c) : is_numeric_non_ascii(c); }
// General category L*.
inline bool is_letter(char32_t c) { return c < 0x80 ? ascii_letter(c) : is_letter_non_ascii(c); }
// A combining mark (general category M*), as removed by the accent-stripping normalizer.
bool is_combining_mark(char32_t c);
// A non-spacing mark (general category Mn), as removed by the BERT normalizer's accent stripping.
bool is_bert_mark(char32_t c);
// ASCII punctuation or general category P*: the split points of BERT-style pre-tokenisation.
inline bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  return is_bert_punctuation_non_ascii(c);
}
// Control, format or private-use characters other than tab, line feed and carriage return.
inline bool is_bert_control(char32_t c) {
  if (c < 0x80) return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
  return is_bert_control_non_ascii(c);
}
// The CJK ideograph blocks that BERT isolates with spaces.
bool is_chinese_char(char32_t c);
// A regular-expression word character: alphabetic, a mark, a decimal digit, a connector
// punctuation or a join control.
inline bool is_word_char(char32_t c) {
  if (c < 0x80) return ascii_digit(c) || ascii_letter(c) || c == '_';
  return is_word_char_non_ascii(c);
}

// Appends the full lower-case mapping of one character (no context rules).
void append_lower(std::string& out, char32_t c);

enum class NormalForm : std::uint8_t { NFC, NFD, NFKC, NFKD };
// Normalises `s` (valid UTF-8) to the given form.
std::string normalize_form(std::string_view s, NormalForm form);

// The byte offsets where the extended grapheme clusters of `s` (valid UTF-8) end, in order.
std::vector<std::size_t> grapheme_ends(std::string_view s);

}  // namespace selvarin::tokenizer::detail
