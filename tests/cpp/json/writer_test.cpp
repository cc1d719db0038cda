#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace selvarin::json {
namespace {

TEST(Writer, Floats) {
  const struct {
    double d;
    const char* want;
  } cases[] = {
      {0.00001, "0.00001"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {1000000000000000.0, "1000000000000000.0"},
      {1e-6, "1e-6"},
      {2.5e16, "2.5e+16"},
      {1e16, "1e+16"},
      {1e100, "1e+100"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-1.5, "-1.5"},
      {123.456, "123.456"},
      {0.000123, "0.000123"},
      {1.2345e-7, "1.2345e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.3499999940395355, "0.3499999940395355"},
      {static_cast<double>(0.35f), "0.3499999940395355"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(c.d, out);
    EXPECT_EQ(out, c.want) << c.want;
    EXPECT_EQ(to_string(Value(c.d)), c.want);
  }
}

TEST(Writer, FloatsRoundTrip) {
  // Every written float reads back as the same double.
  const double samples[] = {0.1, 1.0 / 3, 2.0 / 3e10, 6.02214076e23, 9007199254740993.0, 1e15 + 0.5,
                            123456789012345.6, 4.9406564584124654e-324, 2.2250738585072014e-308};
  for (double d : samples) {
    for (double s : {d, -d}) {
      std::string out = to_string(Value(s));
      auto r = parse(out);
      ASSERT_TRUE(r.ok()) << out;
      EXPECT_EQ(r->as_f64(), s) << out;
      EXPECT_TRUE(out.find('.') != std::string::npos || out.find('e') != std::string::npos) << out;
    }
  }
}

TEST(Writer, Strings) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"\xC3\xA9\n", "\"\xC3\xA9\\n\""},
      {"\x1f", "\"\\u001f\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\"\\/", "\"\\\"\\\\/\""},
      {"\b\f\r\t\x7f", "\"\\b\\f\\r\\t\x7f\""},
      {"a long plain ascii text without escapes", "\"a long plain ascii text without escapes\""},
      {"0123456789abcdef\"0123456789", "\"0123456789abcdef\\\"0123456789\""},
      {"\xF0\x9F\x98\x80 emoji", "\"\xF0\x9F\x98\x80 emoji\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_string(c.in, out);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// The byte-at-a-time form of the string rule, to compare the block-wise writer with.
std::string quoted_reference(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Strings are written a block of sixteen bytes at a time, the last block loaded from the string's
// own buffer when it is long enough: every length around the block size, with an escape at every
// position (or none), short strings stored inline and longer ones on the heap, as a member key and
// value and through write_string.
TEST(Writer, StringsAtEveryLengthAndEscapePosition) {
  for (const char special : {'"', '\x01', '\\', '\n'}) {
    for (std::size_t len = 0; len <= 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string s(len, 'x');
        for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<char>('a' + i % 26);
        if (at < len) s[at] = special;
        const std::string want = quoted_reference(s);
        std::string out;
        write_string(s, out);
        EXPECT_EQ(out, want) << len << " " << at;
        Object o;
        o.push_unique(s, Value(s));
        EXPECT_EQ(to_string(Value(Array{Value(std::move(o))})), "[{" + want + ":" + want + "}]") << len << " " << at;
      }
    }
  }
}

// The writer reuses one buffer per thread: a short text after a long one carries nothing of it,
// and `write` appends to what the caller's string already holds.
TEST(Writer, LongThenShortAndAppending) {
  Array big;
  for (int i = 0; i < 20000; ++i) big.push_back(Value("item number " + std::to_string(i) + " with \"quotes\""));
  const std::string long_text = to_string(Value(std::move(big)));
  ASSERT_GT(long_text.size(), 400000u);
  EXPECT_EQ(long_text.substr(0, 32), "[\"item number 0 with \\\"quotes\\\"\"");
  EXPECT_EQ(long_text.back(), ']');
  EXPECT_EQ(to_string(Value(Array{Value(1), Value("a")})), "[1,\"a\"]");
  std::string out = "prefix:";
  write(Value(Array{Value(2.5)}), out);
  EXPECT_EQ(out, "prefix:[2.5]");
}

// Containers of a large text are written in runs on the pool and spliced in order; the text is the
// one their items give one by one. Covered: a large array of objects and a large object (items
// with escapes, numbers and nested arrays), large containers inside a small one and inside a large
// one, items whose size changes after the measured first ones, and appending to a string.
TEST(Writer, LargeContainersAsTheirItems) {
  auto item = [](std::size_t i) {
    Object o;
    o.push_unique("id", Value("fn_" + std::to_string(i)));
    std::string text(40 + i % 90, 'a' + static_cast<char>(i % 26));
    text[i % text.size()] = "\"\\\n\x01"[i % 4];
    o.push_unique("text", Value(std::move(text)));
    o.push_unique("n", Value(static_cast<std::uint64_t>(i)));
    o.push_unique("x", Value(static_cast<double>(i) * 0.1));
    o.push_unique("tags", Value(Array{Value("t" + std::to_string(i % 7)), Value(-static_cast<long long>(i))}));
    return Value(std::move(o));
  };
  auto joined = [](const std::vector<std::string>& parts, char open, char close) {
    std::string out(1, open);
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ",") + parts[i];
    return out + close;
  };

  Array big;
  Object members;
  std::vector<std::string> item_texts, member_texts;
  for (std::size_t i = 0; i < 30000; ++i) {
    item_texts.push_back(to_string(item(i)));
    big.push_back(item(i));
    const std::string key = "key \"" + std::to_string(i) + "\"";
    member_texts.push_back(quoted_reference(key) + ":" + item_texts.back());
    members.push_unique(key, item(i));
  }
  const std::string big_text = joined(item_texts, '[', ']');
  const std::string members_text = joined(member_texts, '{', '}');
  ASSERT_GT(big_text.size(), std::size_t{3} << 20);
  EXPECT_EQ(to_string(Value(big)), big_text);
  EXPECT_EQ(to_string(Value(members)), members_text);

  // Small first items, then large ones: the measured start says little of the rest.
  Array growing;
  std::vector<std::string> growing_texts;
  for (std::size_t i = 0; i < 3000; ++i) {
    growing.push_back(i < 40 ? Value(static_cast<std::uint64_t>(i)) : Value(std::string(1000 + i, 'z')));
    growing_texts.push_back(to_string(growing.back()));
  }
  EXPECT_EQ(to_string(Value(growing)), joined(growing_texts, '[', ']'));

  Object outer;
  outer.push_unique("big", Value(big));
  outer.push_unique("members", Value(members));
  EXPECT_EQ(to_string(Value(outer)), "{\"big\":" + big_text + ",\"members\":" + members_text + "}");
  Array many_large(100, Value(Array(big.begin(), big.begin() + 2000)));
  const std::string one_large = to_string(many_large[0]);
  EXPECT_EQ(to_string(Value(many_large)), joined(std::vector<std::string>(100, one_large), '[', ']'));

  std::string out = "prefix:";
  write(Value(std::move(big)), out);
  EXPECT_EQ(out, "prefix:" + big_text);
}

// Long strings are written with room for exactly their escaped length (counted first); the text is
// the one the short strings they are made of give, as a value, as a key and alone.
TEST(Writer, LongStringsWithEscapes) {
  const std::string piece = std::string("plain text \"quoted\" \\ tab\t nul") + std::string(1, '\0') +
                            "\x1f \xC3\xA9 end of piece.\n";
  std::string long_text, want_body;
  while (long_text.size() <= 20000) {
    long_text += piece;
    std::string one;
    write_string(piece, one);
    want_body += one.substr(1, one.size() - 2);
  }
  const std::string want = "\"" + want_body + "\"";
  std::string alone;
  write_string(long_text, alone);
  EXPECT_EQ(alone, want);
  Object o;
  o.push_unique(long_text, Value(long_text));
  EXPECT_EQ(to_string(Value(Array{Value(long_text), Value(std::move(o)), Value(1)})),
            "[" + want + ",{" + want + ":" + want + "},1]");
}

TEST(Writer, IntegersAndStructure) {
  Object o;
  o.push_unique("u", Value(18446744073709551615ull));
  o.push_unique("i", Value(-9223372036854775807LL - 1));
  o.push_unique("z", Value(0));
  o.push_unique("b", Value(true));
  o.push_unique("n", Value());
  o.push_unique("a", Value(Array{Value(1), Value("x"), Value(Array{}), Value(Object{})}));
  EXPECT_EQ(to_string(Value(std::move(o))),
            R"({"u":18446744073709551615,"i":-9223372036854775808,"z":0,"b":true,"n":null,"a":[1,"x",[],{}]})");
}

TEST(Writer, ParseWriteRoundTrip) {
  const char* text =
      R"({"id":"f1","data_connections":["a","b"],"n":[1,-2,3.5,1e-7],"o":{"k":null,"t":true,"f":false}})";
  auto r = parse(text);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_string(*r), text);
}

}  // namespace
}  // namespace selvarin::json
