#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "colliding_keys.h"
#include "core/error.h"
#include "json/reader.h"
#include "json/value.h"

namespace selvarin::json {
namespace {

// Builds "k<i>" (append form: GCC 12 warns falsely on "k" + std::string).
std::string key(int i) {
  std::string s = "k";
  s += std::to_string(i);
  return s;
}

TEST(Value, KindsFromConstructors) {
  EXPECT_EQ(Value().kind(), Kind::Null);
  EXPECT_EQ(Value(nullptr).kind(), Kind::Null);
  EXPECT_EQ(Value(false).kind(), Kind::Bool);
  EXPECT_EQ(Value(5).kind(), Kind::UInt);
  EXPECT_EQ(Value(-5).kind(), Kind::NegInt);
  EXPECT_EQ(Value(0L).kind(), Kind::UInt);
  EXPECT_EQ(Value(5u).kind(), Kind::UInt);
  EXPECT_EQ(Value(1.0).kind(), Kind::Float);
  EXPECT_EQ(Value(0.35f).as_f64(), static_cast<double>(0.35f));
  EXPECT_EQ(Value("s").kind(), Kind::String);
  EXPECT_EQ(Value(std::string_view("s")).kind(), Kind::String);
  EXPECT_EQ(Value(Array{}).kind(), Kind::Array);
  EXPECT_EQ(Value(Object{}).kind(), Kind::Object);
  EXPECT_EQ(Value(-5).as_i64(), -5);
  EXPECT_EQ(Value(7).as_i64(), 7);
  EXPECT_EQ(Value(-5).as_f64(), -5.0);
  EXPECT_FALSE(Value(1) == Value(1.0));
}

TEST(Value, WrongKindAccessIsAnInvariantError) {
  EXPECT_THROW((void)Value("s").as_u64(), InvariantError);
  EXPECT_THROW((void)Value(18446744073709551615ull).as_i64(), InvariantError);
  EXPECT_EQ(Value(1).if_string(), nullptr);
  EXPECT_EQ(Value(1).get("k"), nullptr);
}

TEST(Object, SetKeepsFirstPositionAcrossIndexGrowth) {
  // Exercises both the linear and the indexed lookup, and index validity after the member vector
  // reallocates (short keys live inside the strings that move).
  Object o;
  for (int i = 0; i < 300; ++i) {
    o.set(key(i), Value(i));
    for (int j = 0; j <= i; j += 37) {
      const Value* v = o.find(key(j));
      ASSERT_NE(v, nullptr) << i << " " << j;
      ASSERT_EQ(v->as_u64(), static_cast<std::uint64_t>(j));
    }
  }
  o.set("k3", Value("x"));
  EXPECT_EQ(o.size(), 300u);
  EXPECT_EQ(o[3].first, "k3");
  EXPECT_EQ(o[3].second.as_string(), "x");
  Object copy = o;
  EXPECT_EQ(copy.find("k299")->as_u64(), 299u);
  copy.set("new", Value(1));
  EXPECT_EQ(copy.size(), 301u);
  EXPECT_EQ(o.find("new"), nullptr);
  Object moved = std::move(copy);
  EXPECT_EQ(moved.find("new")->as_u64(), 1u);
  EXPECT_TRUE(Value(o) == Value(o));
}

TEST(Object, KeysSharingOneFixedHashDoNotPileUpInTheIndex) {
  const std::vector<std::string> keys = testing::colliding_keys(2000);
  // The fixture does its job: under the unseeded standard hash every key lands on one slot.
  const std::size_t one = std::hash<std::string_view>{}(keys[0]);
  for (const std::string& k : keys) ASSERT_EQ(std::hash<std::string_view>{}(k), one) << k;

  std::string text = "{";
  for (const std::string& k : keys) text += "\"" + k + "\":0,";
  text.back() = '}';
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.ok());
  const Object& o = *parsed->if_object();
  ASSERT_EQ(o.size(), keys.size());
  std::size_t longest = 0;
  for (const std::string& k : keys) {
    ASSERT_NE(o.find(k), nullptr);
    longest = std::max(longest, o.probe_length(k));
  }
  // Uniform hashing at this load gives runs of a few slots; one shared hash gives runs of 2000.
  EXPECT_LT(longest, 100u);
}

// Test builds are checked builds: a duplicate pushed as new would corrupt the index.
TEST(Object, PushUniqueOfAnExistingKeyIsAnInvariantError) {
  for (int n : {3, 40}) {  // below and above the size that builds the hash index
    Object o;
    for (int i = 0; i < n; ++i) o.push_unique(key(i), Value(i));
    EXPECT_THROW(o.push_unique(key(n - 1), Value(0)), InvariantError) << n;
    EXPECT_EQ(o.size(), static_cast<std::size_t>(n)) << n;
  }
}

}  // namespace
}  // namespace selvarin::json
