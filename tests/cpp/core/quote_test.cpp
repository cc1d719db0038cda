#include "core/quote.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace selvarin {
namespace {

TEST(Quote, LongValuesAreCutOnACharacterBoundaryAndMarked) {
  struct Case {
    std::string what;
    std::string value;
    std::size_t kept;
  };
  std::vector<Case> cases = {
      {"empty", "", 0},
      {"short", "type", 4},
      {"exactly the bound", std::string(256, 'x'), 256},
      {"one byte over", std::string(257, 'x'), 256},
      {"a megabyte", std::string(1 << 20, 'x'), 256},
      {"stray continuation bytes at the cut", std::string(250, 'a') + std::string(10, '\x80'), 256},
  };
  // A character of every length at every place around the cut: kept whole when it ends by the
  // cut, left out whole when it straddles it.
  for (const std::string character : {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}) {
    for (std::size_t start = 256 - character.size(); start <= 256; ++start) {
      // For a 3-byte character: at 253 it ends on the cut and is kept (256 bytes). At 254 or 255
      // it straddles, so only start bytes stay. At 256 it lies past the cut.
      const bool straddles = start < 256 && start + character.size() > 256;
      cases.push_back({std::to_string(character.size()) + "-byte character at " + std::to_string(start),
                       std::string(start, 'a') + character + "tail", straddles ? start : 256});
    }
  }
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
      // The shortened text need only be valid UTF-8 when the input was. Stray continuation bytes
      // before the cut are kept as they are.
      EXPECT_TRUE(!is_valid_utf8(c.value) || is_valid_utf8(s));
    }
  }
}

}  // namespace
}  // namespace selvarin
