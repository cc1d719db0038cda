// The script profile behind the English-only gate: one pass over the code points, a handful of
// class counters kept in first-appearance order.
#include "system1/decide/script_profile.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "core/utf8.h"
#include "system1/decide/answer.h"
#include "text/text.h"

namespace selvarin::decide {
namespace {

struct Range {
  char32_t lo, hi;
};

struct ScriptClass {
  std::string_view name;
  std::initializer_list<Range> ranges;
};

// Tested in this order; the first class whose ranges hold the code point counts it.
const ScriptClass kClasses[] = {
    {"latin",
     {{0x41, 0x5A}, {0x61, 0x7A}, {0xC0, 0x24F}, {0x1E00, 0x1EFF}, {0x2C60, 0x2C7F}, {0xA720, 0xA7FF},
      {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}}},
    {"greek", {{0x370, 0x3FF}, {0x1F00, 0x1FFF}}},
    {"cyrillic", {{0x400, 0x52F}, {0x2DE0, 0x2DFF}, {0xA640, 0xA69F}}},
    {"armenian", {{0x530, 0x58F}}},
    {"hebrew", {{0x590, 0x5FF}}},
    {"arabic", {{0x600, 0x6FF}, {0x750, 0x77F}, {0x8A0, 0x8FF}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}}},
    {"indic", {{0x900, 0xDFF}, {0xA8E0, 0xA8FF}}},
    {"thai", {{0xE00, 0xE7F}}},
    {"lao", {{0xE80, 0xEFF}}},
    {"tibetan", {{0xF00, 0xFFF}}},
    {"myanmar", {{0x1000, 0x109F}}},
    {"georgian", {{0x10A0, 0x10FF}}},
    {"ethiopic", {{0x1200, 0x137F}}},
    {"khmer", {{0x1780, 0x17FF}}},
    {"hangul", {{0x1100, 0x11FF}, {0x3130, 0x318F}, {0xAC00, 0xD7AF}}},
    {"kana", {{0x3040, 0x30FF}, {0x31F0, 0x31FF}}},
    {"han", {{0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}}},
};
constexpr std::size_t kOther = std::size(kClasses);
// The first code point of the "other" class: below it every letter lies in a listed block.
constexpr char32_t kOtherFrom = 0xAA;
// The non-Latin share from which the profile names the dominant non-Latin class.
constexpr double kNamedScriptShare = 0.2;
constexpr std::size_t kNone = kOther + 1;

std::size_t class_of(char32_t c) {
  // ASCII outside the letters never counts; skip the table for the common case.
  if (c < 0x80) return ((c >= 0x41 && c <= 0x5A) || (c >= 0x61 && c <= 0x7A)) ? 0 : kNone;
  for (std::size_t i = 0; i < std::size(kClasses); ++i) {
    for (const Range& r : kClasses[i].ranges) {
      if (c >= r.lo && c <= r.hi) return i;
    }
  }
  if (c >= kOtherFrom && text::is_alphabetic(c)) return kOther;
  return kNone;
}

std::string_view class_name(std::size_t i) { return i == kOther ? std::string_view("other") : kClasses[i].name; }

}  // namespace

ScriptProfile script_profile(std::string_view text) {
  // (class, count) in order of first appearance; at most one slot per class.
  std::array<std::pair<std::size_t, std::uint64_t>, kOther + 1> seen{};
  std::size_t distinct = 0;
  std::uint64_t letters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char d = decode_utf8(text, i);
    i += d.len;
    const std::size_t c = class_of(d.cp);
    if (c == kNone) continue;
    ++letters;
    std::size_t slot = 0;
    while (slot < distinct && seen[slot].first != c) ++slot;
    if (slot == distinct) seen[distinct++] = {c, 0};
    ++seen[slot].second;
  }

  std::uint64_t latin = 0;
  for (std::size_t s = 0; s < distinct; ++s) {
    if (seen[s].first == 0) latin = seen[s].second;
  }
  const double fraction =
      letters == 0 ? 0.0 : 1.0 - static_cast<double>(latin) / static_cast<double>(letters);

  std::size_t best = kNone;
  std::uint64_t best_count = 0;
  for (std::size_t s = 0; s < distinct; ++s) {
    if (seen[s].first == 0) continue;
    if (best == kNone || seen[s].second >= best_count) {
      best = seen[s].first;
      best_count = seen[s].second;
    }
  }

  ScriptProfile p;
  p.letters = letters;
  p.script = (fraction >= kNamedScriptShare && best != kNone) ? class_name(best) : std::string_view("latin");
  p.non_latin_fraction = round4(fraction);
  return p;
}

}  // namespace selvarin::decide
