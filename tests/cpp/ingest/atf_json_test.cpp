/*
 * Checks the JSON form of Atf records and of the Format choice. write_atf gives an object with
 * seven members in a fixed order. read_atf must take that object back in any member order with
 * unknown members ignored, or as a seven-element array in the same order. read_format takes a
 * lowercase variant name, either as a string or as a map with that single key and a null value.
 * Failures are compared by their exact message text, after parsing literals with
 * test_support::parse.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/atf.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "support/test_support.h"

namespace selvarin::ingest {
namespace {

using test_support::parse;

TEST(WriteAtf, MemberOrderAndEmptyValues) {
  // An empty Atf still writes all seven members, strings as "" and data_connections as [].
  EXPECT_EQ(json::to_string(write_atf(Atf{})),
            R"({"id":"","action":"","input":"","logic":"","data_connections":[],"access":"","events":""})");
  // Spaces, escapes and the duplicate, unsorted connections are written as given: writing neither
  // trims, sorts nor de-duplicates.
  const Atf a{"F1", "Charge", " in ", "l\n", {"b", "a", "b"}, "r1,r2", "e"};
  EXPECT_EQ(json::to_string(write_atf(a)),
            R"({"id":"F1","action":"Charge","input":" in ","logic":"l\n","data_connections":["b","a","b"],"access":"r1,r2","events":"e"})");
}

TEST(ReadAtf, RoundTripsAndAcceptedForms) {
  // The leading spaces and the repeated "z" make each form prove that reading keeps values
  // unchanged.
  const Atf a{"F1", " Charge ", "in", "", {"z", "a", "z"}, "r, s", "é"};
  const std::vector<std::pair<std::string, json::Value>> forms = {
      {"written object", write_atf(a)},
      {"array", parse(R"(["F1"," Charge ","in","",["z","a","z"],"r, s","é"])")},
      {"other member order",
       parse(R"({"events":"é","access":"r, s","data_connections":["z","a","z"],"logic":"","input":"in","action":" Charge ","id":"F1"})")},
      {"extra members of any kind",
       parse(R"({"x":{"a":[1]},"id":"F1","ID":5,"action":" Charge ","input":"in","logic":"","data_connections":["z","a","z"],"access":"r, s","events":"é","n":[null]})")},
  };
  for (const auto& [name, v] : forms) {
    auto r = read_atf(v);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().display();
    EXPECT_EQ(*r, a) << name;
  }
}

TEST(ReadAtf, Errors) {
  // Of several missing fields, the first in member order is named: the first case lacks both input
  // and events but reports input. Element types are checked before excess length: the 8-element
  // array with an integer at index 3 reports the type error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"a","action":"b","logic":"d","data_connections":[],"access":""})", "missing field `input`"},
      {R"({"id":"a","action":"b","input":"c","logic":"d","access":"","events":""})",
       "missing field `data_connections`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"a","action":"b","input":"c","logic":"d","data_connections":"x","access":"","events":""})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"id":"a","action":"b","input":"c","logic":"d","data_connections":["x",1],"access":"","events":""})",
       "invalid type: integer `1`, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected struct Atf with 7 elements"},
      {R"([])", "invalid length 0, expected struct Atf with 7 elements"},
      {R"(["a","b","c","d",[],"f","g","h"])", "invalid length 8, expected fewer elements in array"},
      {R"(["a","b","c",4,[],"f","g","h"])", "invalid type: integer `4`, expected a string"},
      {R"("atf")", "invalid type: string \"atf\", expected struct Atf"},
      {R"(3)", "invalid type: integer `3`, expected struct Atf"},
      {R"(true)", "invalid type: boolean `true`, expected struct Atf"},
      {R"(null)", "invalid type: null, expected struct Atf"},
  };
  // Every failure is of kind Json. text() is the bare message, while display() adds the "json
  // error: " prefix checked for read_format.
  for (const auto& [text, message] : cases) {
    auto r = read_atf(parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json) << text;
    EXPECT_EQ(r.error().text(), message) << text;
  }
}

TEST(ReadFormat, Table) {
  // Variant names are matched case-sensitively, and the map form needs a null value.
  const std::vector<std::pair<std::string, Format>> ok = {
      {R"("auto")", Format::Auto},       {R"("atf")", Format::Atf},
      {R"("entity_tags")", Format::EntityTags}, {R"("text")", Format::Text},
      {R"({"text": null})", Format::Text}, {R"({"atf": null})", Format::Atf},
  };
  for (const auto& [text, want] : ok) {
    auto r = read_format(parse(text));
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().display();
    EXPECT_EQ(*r, want) << text;
  }
  // An empty map and a two-key map fail alike, as "expected map with a single key".
  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"("ATF")", "unknown variant `ATF`, expected one of `auto`, `atf`, `entity_tags`, `text`"},
      {R"({"Text": null})", "unknown variant `Text`, expected one of `auto`, `atf`, `entity_tags`, `text`"},
      {R"({"text": 1})", "invalid type: integer `1`, expected unit"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"atf": null, "text": null})", "invalid value: map, expected map with a single key"},
      {R"(null)", "invalid type: null, expected string or map"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"(["atf"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, message] : bad) {
    auto r = read_format(parse(text));
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().display(), "json error: " + message) << text;
  }
}

TEST(FormatName, AllFormats) {
  // These are the spellings read_format accepts, so each name reads back as its own format.
  EXPECT_EQ(format_name(Format::Auto), "auto");
  EXPECT_EQ(format_name(Format::Atf), "atf");
  EXPECT_EQ(format_name(Format::EntityTags), "entity_tags");
  EXPECT_EQ(format_name(Format::Text), "text");
}

}  // namespace
}  // namespace selvarin::ingest
