// script_profile: how much of a text lies outside the Latin script, and which script leads the rest.
//
// Each code point is classed by fixed Unicode block ranges (first matching class wins; "other" is
// any remaining Alphabetic code point from U+00AA on); unclassed code points are not counted. The
// share is 1 - latin / letters in 64-bit floats, reported rounded to 4 decimals; the script is the
// most frequent non-Latin class (ties to the class first met later) when the unrounded share is at
// least 0.2, else "latin".
//
// Thread safety: a pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace selvarin::decide {

struct ScriptProfile {
  std::string_view script;  // a static class name
  std::uint64_t letters = 0;
  double non_latin_fraction = 0.0;
};

ScriptProfile script_profile(std::string_view text);

}  // namespace selvarin::decide
