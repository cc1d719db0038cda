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
