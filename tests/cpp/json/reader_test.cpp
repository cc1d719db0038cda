#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace selvarin::json {
namespace {

// Builds "k<i>" (append form: GCC 12 warns falsely on "k" + std::string).
std::string key(int i) {
  std::string s = "k";
  s += std::to_string(i);
  return s;
}

struct ErrCase {
  std::string text;
  std::string want;  // the full displayed message
};

TEST(Reader, ErrorMessagesWithPositions) {
  const ErrCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\xC2\xA0{}", "expected value at line 1 column 1"},
      {"\v{}", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1, 2:3}", "key must be a string at line 1 column 9"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},      // overlong
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"1e99999999999999999999", "number out of range at line 1 column 22"},
      {"[1.5e309]", "number out of range at line 1 column 8"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"NaN", "expected value at line 1 column 1"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"{\"a\":\n  [1,\n  ]}", "trailing comma at line 3 column 3"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_FALSE(r.ok()) << "input: " << c.text;
    EXPECT_EQ(r.error().display(), c.want) << "input: " << c.text;
  }
}

TEST(Reader, DepthLimit) {
  std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).ok());
  std::string deep = std::string(128, '[') + std::string(128, ']');
  auto r = parse(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 128");
  // Objects and arrays count together.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  auto m = parse(mixed);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message, "recursion limit exceeded");
  // A very deep text fails cleanly instead of exhausting the stack.
  auto huge = parse(std::string(1000000, '['));
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().message, "recursion limit exceeded");
}

TEST(Reader, WhiteSpaceAroundValue) {
  for (const char* t : {"{}\n", " \t\r\n{} \r\n\t", "[1,2]", "7", "\"s\"", "null"}) {
    EXPECT_TRUE(parse(t).ok()) << t;
  }
}

struct NumCase {
  std::string text;
  Kind kind;
  std::string written;  // the reply form of the parsed value
};

TEST(Reader, NumberKinds) {
  const NumCase cases[] = {
      {"0", Kind::UInt, "0"},
      {"18446744073709551615", Kind::UInt, "18446744073709551615"},
      {"18446744073709551616", Kind::Float, "1.8446744073709552e+19"},
      {"-1", Kind::NegInt, "-1"},
      {"-9223372036854775808", Kind::NegInt, "-9223372036854775808"},
      {"-9223372036854775809", Kind::Float, "-9.223372036854776e+18"},
      {"-0", Kind::Float, "-0.0"},
      {"1.0", Kind::Float, "1.0"},
      {"1e2", Kind::Float, "100.0"},
      {"1E-2", Kind::Float, "0.01"},
      {"2.5e+16", Kind::Float, "2.5e+16"},
      {"1e-400", Kind::Float, "0.0"},
      {"-1e-400", Kind::Float, "-0.0"},
      {"1e-99999999999999999999", Kind::Float, "0.0"},
      {"0e99999999999", Kind::Float, "0.0"},
      {"0.000000000000000000000000000000000000001e340", Kind::Float, "1e+301"},
      {"100000000000000000000000000000e-330", Kind::Float, "1e-301"},
      {"0.1", Kind::Float, "0.1"},
      {"5e-324", Kind::Float, "5e-324"},
      {"1.7976931348623157e308", Kind::Float, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    EXPECT_EQ(r->kind(), c.kind) << c.text;
    EXPECT_EQ(to_string(*r), c.written) << c.text;
  }
}

TEST(Reader, StringsAndEscapes) {
  auto r = parse(R"(["a\"\\\/\b\f\n\r\t", "\u00e9\u4e2d\ud83d\ude00", "é中😀", "\u0000"])");
  ASSERT_TRUE(r.ok()) << r.error().display();
  const Array& a = r->as_array();
  EXPECT_EQ(a[0].as_string(), "a\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].as_string(), "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(a[2].as_string(), a[1].as_string());
  EXPECT_EQ(a[3].as_string(), std::string(1, '\0'));
}

TEST(Reader, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto r = parse(R"({"q": "a", "x": 1, "q": "b"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(to_string(*r), R"({"q":"b","x":1})");
}

TEST(Reader, LargeObjectLookups) {
  std::string text = "{";
  for (int i = 0; i < 500; ++i) {
    if (i) text += ",";
    text += '"';
    text += key(i);
    text += "\":";
    text += std::to_string(i);
  }
  text += ",\"k7\":\"again\"}";
  auto r = parse(text);
  ASSERT_TRUE(r.ok());
  const Object& o = r->as_object();
  ASSERT_EQ(o.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    const Value* v = o.find(key(i));
    ASSERT_NE(v, nullptr) << i;
    if (i == 7) {
      EXPECT_EQ(v->as_string(), "again");
    } else {
      EXPECT_EQ(v->as_u64(), static_cast<std::uint64_t>(i));
    }
  }
  EXPECT_EQ(o.find("k500"), nullptr);
  EXPECT_EQ(o[7].first, "k7");  // kept its first position
}

TEST(Reader, ErrorWithoutPositionDisplaysBareMessage) {
  Error e{"missing field `x`", 0, 0};
  EXPECT_EQ(e.display(), "missing field `x`");
}

}  // namespace
}  // namespace selvarin::json

namespace selvarin::json {
namespace {

// Every prefix and every one-byte change of a document must parse or fail cleanly (run under the
// sanitizers this catches reads past the end); a failure always carries a position inside the text.
TEST(Reader, PrefixesAndMutationsFailCleanly) {
  const std::string doc =
      R"({"a": [1, -2.5e-3, true, false, null, "x\u00e9\ud83d\ude00\n"], "é": {"k": []}, "n": 18446744073709551616})";
  const char replacements[] = {'"', '\\', '[', ']', '{', '}', ',', ':', '0', '-', 'e', '.', ' ', 'u', '\x01', '\xC3',
                               '\xFF'};
  auto check = [](const std::string& t) {
    auto r = parse(t);
    if (!r.ok()) {
      EXPECT_GE(r.error().line, 1u) << t;
      EXPECT_FALSE(r.error().message.empty()) << t;
    } else {
      // Whatever parsed writes and re-reads to the same value.
      auto again = parse(to_string(*r));
      ASSERT_TRUE(again.ok()) << t;
      EXPECT_TRUE(*again == *r) << t;
    }
  };
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = parse(doc.substr(0, n));
    EXPECT_FALSE(r.ok()) << n;
  }
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (char c : replacements) {
      std::string t = doc;
      t[i] = c;
      check(t);
    }
  }
}

}  // namespace
}  // namespace selvarin::json
