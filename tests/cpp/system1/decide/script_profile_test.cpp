#include "system1/decide/script_profile.h"

#include <string>

#include <gtest/gtest.h>

namespace selvarin::decide {
namespace {

struct Case {
  const char* text;
  const char* script;
  std::uint64_t letters;
  double fraction;
};

TEST(ScriptProfile, Table) {
  const Case cases[] = {
      {"", "latin", 0, 0.0},
      {"123 ,.!?", "latin", 0, 0.0},
      {"hello", "latin", 5, 0.0},
      // 1 - 0.8 is just below 0.2: the script stays latin, the rounded share reads 0.2.
      {"abcd\u03b1", "latin", 5, 0.2},
      {"\u03b1\u03b2\u0436\u0437", "cyrillic", 4, 1.0},  // a tie goes to the class seen later
      {"\u0436\u0437\u03b1\u03b2", "greek", 4, 1.0},
      {"a\u4e2d", "han", 2, 0.5},
      {"\u00aa\u00b5\u0250", "other", 3, 1.0},
      {"ab\u0436\u0437", "cyrillic", 4, 0.5},
      {"a\u0436\u0437", "cyrillic", 3, 0.6667},
      {"\u00d7\u00f7", "latin", 2, 0.0},  // signs inside a Latin block count as latin
      {"\u060c", "arabic", 1, 1.0},       // the Arabic comma counts for its block
      {"\u0531\u05d0\u0905\u0e01\u0e81\u0f00\u1000\u10a0\u1200\u1780", "khmer", 10, 1.0},
      // The Indic blocks from Devanagari to Sinhala are one class: Bengali, Tamil, Sinhala.
      {"\u0995\u09be", "indic", 2, 1.0},
      {"\u0b95\u0bbe", "indic", 2, 1.0},
      {"\u0d9a\u0dcf", "indic", 2, 1.0},
      {"\ua8f2", "indic", 1, 1.0},  // Devanagari Extended
      {"\uac00\u3042\u30a2", "kana", 3, 1.0},
      {"\u1100\uac00\u3042", "hangul", 3, 1.0},
      {"\uff21\uff41", "latin", 2, 0.0},
      {"1 2 3 \U0001F600", "latin", 0, 0.0},  // an emoji is no letter
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const ScriptProfile p = script_profile(c.text);
    EXPECT_EQ(p.script, c.script);
    EXPECT_EQ(p.letters, c.letters);
    EXPECT_EQ(p.non_latin_fraction, c.fraction);
  }
}

TEST(ScriptProfile, InvalidUtf8NeverCrashes) {
  const std::string bad = "ab\xff\xc3";
  const ScriptProfile p = script_profile(bad);
  EXPECT_EQ(p.letters, 2u);
}

}  // namespace
}  // namespace selvarin::decide
