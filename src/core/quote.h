// How error messages quote a value they received.
//
// A message names the value that was wrong, but a value can be as long as its input: quoting a
// 1 MB string whole would make a 1 MB message. A message therefore quotes at most the first
// kQuotedBytes bytes of a value, cut where a UTF-8 character starts, and marks a cut value by
// kCutMark right after the quoted part (after its closing quote, when the message quotes it).
//
// Thread safety: plain functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace selvarin {

inline constexpr std::size_t kQuotedBytes = 256;
inline constexpr std::string_view kCutMark = "\u2026";

// The part of `value` a message quotes: all of it when it has at most kQuotedBytes bytes, else
// its longest prefix of at most that many bytes that does not end inside a UTF-8 character.
std::string_view quoted_part(std::string_view value) noexcept;

// quoted_part(value), followed by kCutMark when that is not the whole value.
std::string shortened(std::string_view value);

}  // namespace selvarin
