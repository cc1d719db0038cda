#include "core/string_hash.h"

#include <gtest/gtest.h>

#include <string_view>

namespace selvarin {
namespace {

TEST(StringHash, SipHashReferenceValuesAndSeededKeys) {
  // Published SipHash-2-4 values for the key 00 01 .. 0f, and SipHash-1-3 for the zero key.
  const HashKey counting{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  EXPECT_EQ(siphash("", counting, 2, 4), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(siphash(std::string_view("\0", 1), counting, 2, 4), 0x74f839c593dc67fdULL);
  EXPECT_EQ(siphash("abc", HashKey{}, 1, 3), 0xc03bc3a0042630f2ULL);
  EXPECT_EQ(siphash("12345678", HashKey{}, 1, 3), 0x3489982430560a87ULL);
  EXPECT_EQ(siphash("selvarin hashing!", HashKey{}, 1, 3), 0xbdc43ef21e406ec5ULL);
  // Different keys give unrelated hashes of the same text.
  EXPECT_NE(siphash("key", HashKey{1, 2}, 1, 3), siphash("key", HashKey{1, 3}, 1, 3));
  EXPECT_EQ(string_hash("key"), siphash("key", process_hash_key(), 1, 3));
}

}  // namespace
}  // namespace selvarin
