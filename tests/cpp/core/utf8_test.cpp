/*
 * Tests lossy conversion to valid UTF-8, which keeps valid text byte for byte and replaces each
 * invalid part with the fffd sequence. Also tests trim_white_space, which strips Unicode
 * White_Space from both ends but leaves other invisible characters.
 */
#include "core/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace selvarin {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidPart) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/usr/lib/capi", "/usr/lib/capi"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF/dir", fffd + "/dir"},
      {"a\xE2\x82", "a" + fffd},                  // truncated 3-byte sequence: one replacement
      {"\xE2\x82(", fffd + "("},
      {"\xC0\xAF", fffd + fffd},                  // overlong: two replacements
      {"\xED\xA0\x80", fffd + fffd + fffd},       // surrogate
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},   // emoji passes
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << c.in;
    // Whatever the input, the output of to_valid_utf8 must pass is_valid_utf8.
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in))) << c.in;
  }
  EXPECT_FALSE(is_valid_utf8("\xFF"));
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  /dir\n", "/dir"},
      {"\t\r\n\v\f/dir", "/dir"},
      {"\xC2\xA0/dir\xE3\x80\x80", "/dir"},          // no-break space, ideographic space
      {"\xE2\x80\xA8/a b\xC2\x85", "/a b"},          // line separator, next line
      {"/dir\xE2\x80\x8B", "/dir\xE2\x80\x8B"},      // zero-width space is not White_Space
      {"\n\n", ""},
      {"", ""},
  };
  // Only the ends are trimmed: the inner space in "/a b" stays, and all-blank input trims to an
  // empty string.
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace selvarin
