#include "core/quote.h"

#include <string>

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace selvarin {
namespace {

TEST(Quote, LongValuesAreCutOnACharacterBoundaryAndMarked) {
  const std::string a255(255, 'a');
  const struct {
    const char* what;
    std::string value;
    std::size_t kept;
  } cases[] = {
      {"empty", "", 0},
      {"short", "type", 4},
      {"exactly the bound", std::string(256, 'x'), 256},
      {"one byte over", std::string(257, 'x'), 256},
      {"a megabyte", std::string(1 << 20, 'x'), 256},
      {"two-byte character across the cut", a255 + "\xC3\xA9" + "tail", 255},
      {"two-byte character ending at the cut", std::string(254, 'a') + "\xC3\xA9" + "tail", 256},
      {"four-byte character across the cut", std::string(254, 'a') + "\xF0\x9F\x98\x80" + "tail", 254},
      {"four-byte character starting at the cut", std::string(256, 'a') + "\xF0\x9F\x98\x80", 256},
      {"stray continuation bytes at the cut", std::string(250, 'a') + std::string(10, '\x80'), 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string_view part = quoted_part(c.value);
    EXPECT_EQ(part.size(), c.kept);
    EXPECT_EQ(part, std::string_view(c.value).substr(0, c.kept));
    const std::string s = shortened(c.value);
    if (c.kept == c.value.size()) {
      EXPECT_EQ(s, c.value);
    } else {
      EXPECT_EQ(s, std::string(part) + "\u2026");
      EXPECT_TRUE(!is_valid_utf8(c.value) || is_valid_utf8(s));
    }
  }
}

}  // namespace
}  // namespace selvarin
