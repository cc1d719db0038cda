/*
 * Checks the text forms of numbers and JSON values used by the sequence code, through table tests.
 * Doubles keep a trailing .0 when whole and switch to an exponent from 1e16 up and below 1e-4.
 * JSON values are rendered with ", " and ": " separators. Plain text comes from single values and
 * from whole states.
 */
#include "system1/sequence/json_text.h"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/test_support.h"

namespace selvarin::sequence {
namespace {

using test_support::parse;

TEST(FormatPythonFloat, Table) {
  struct Row {
    double in;
    const char* out;
  };
  // The rows pin both thresholds from each side: 1e15 stays fixed while 1e16 takes an exponent,
  // and 1e-4 stays fixed while 1e-5 takes a two-digit exponent.
  const Row rows[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {1e-5, "1e-05"},
      {1e-4, "0.0001"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {-0.00015, "-0.00015"},
      {1.5e300, "1.5e+300"},
      {1.234e-5, "1.234e-05"},
      {-1.5e-7, "-1.5e-07"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {1.5999999999999999, "1.5999999999999999"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const Row& r : rows) EXPECT_EQ(format_python_float(r.in), r.out) << "input " << r.out;
}

TEST(RenderJsonValue, Table) {
  struct Row {
    const char* json;
    const char* rendered;
  };
  const Row rows[] = {
      {R"({"a": 1, "b": [true, null, 2.5], "c": {}})", R"({"a": 1, "b": [true, null, 2.5], "c": {}})"},
      {R"({"a":1,"b":[true,null,2.5],"c":{}})", R"({"a": 1, "b": [true, null, 2.5], "c": {}})"},
      {"3", "3"},
      {"-7", "-7"},
      {"3.0", "3.0"},
      {"1e2", "100.0"},
      {"1e16", "1e+16"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"[]", "[]"},
      {"[[], {}]", "[[], {}]"},
      {R"("a\"b\\c\td\ne\u0001\u001bé\u007f")", "\"a\\\"b\\\\c\\td\\ne\\u0001\\u001bé\x7f\""},
      {R"("\b\f\r")", R"("\b\f\r")"},
      {R"({"k\"ey": "v"})", R"({"k\"ey": "v"})"},
      {R"({"a": 1, "a": 2, "b": 3})", R"({"a": 2, "b": 3})"},
  };
  for (const Row& r : rows) EXPECT_EQ(render_json_value(parse(r.json)), r.rendered) << r.json;
}

TEST(RenderJsonValue, AppendsToCallerBuffer) {
  std::string out = "x=";
  render_json_value(parse("[1, \"y\"]"), out);
  EXPECT_EQ(out, "x=[1, \"y\"]");
}

// Non-finite numbers cannot come from parsed JSON, so they are built directly to reach the
// renderer's NaN and -Infinity spellings.
TEST(RenderJsonValue, NonFiniteFloatsBuiltInCode) {
  json::Array a{json::Value(std::numeric_limits<double>::quiet_NaN()),
                json::Value(-std::numeric_limits<double>::infinity())};
  EXPECT_EQ(render_json_value(json::Value(std::move(a))), "[NaN, -Infinity]");
}

TEST(ValueToText, Table) {
  struct Row {
    const char* json;
    const char* text;
  };
  // Strings come out unquoted, including the empty string; every other value is rendered as JSON.
  const Row rows[] = {
      {R"("abc")", "abc"},
      {"5", "5"},
      {R"(["x"])", R"(["x"])"},
      {"null", "null"},
      {R"("")", ""},
  };
  for (const Row& r : rows) EXPECT_EQ(value_to_text(parse(r.json)), r.text) << r.json;
}

TEST(StateToText, Table) {
  struct Row {
    const char* json;
    const char* text;
  };
  // Arrays and objects become one line per element or value. An object inside an array gives its
  // content text, with its role first when the content is not a string. Nested arrays flatten, and
  // empty containers give an empty string.
  const Row rows[] = {
      {R"([{"role": "user", "content": "hi"}, {"content": 5}, "x"])", "hi\n5\nx"},
      {R"({"q": "why", "n": 2, "tags": ["a", "b"]})", "why\n2\n[\"a\", \"b\"]"},
      {"[]", ""},
      {"{}", ""},
      {"null", "null"},
      {"true", "true"},
      {"2.0", "2.0"},
      {R"("plain")", "plain"},
      {R"([["a", "b"], "c"])", "a\nb\nc"},
      {R"([{"role": "user", "content": {"x": 1}}])", "user\n{\"x\": 1}"},
      {R"({"a": {"b": "c"}, "d": null})", "{\"b\": \"c\"}\nnull"},
  };
  for (const Row& r : rows) EXPECT_EQ(state_to_text(parse(r.json)), r.text) << r.json;
}

}  // namespace
}  // namespace selvarin::sequence
