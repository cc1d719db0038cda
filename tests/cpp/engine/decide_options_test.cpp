/*
 * Tests how DecideOptions reads its options from call arguments and writes them back as JSON.
 * from_args takes the "options" member of the argument value. An absent, null or empty options
 * value gives the defaults, and so does an argument that is not an object. An object sets members
 * by name, and an array sets members by position in the order to_json writes them. Reading
 * to_json's output back through from_value gives equal options. Each bad member or shape fails
 * with a Json-kind error whose text names the offending value and the type expected.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "system1/decide/options.h"
#include "support/test_support.h"

namespace selvarin::decide {
namespace {

using test_support::parse;

// Parses the text with the test support parser first, so every case can be written as JSON text.
Result<DecideOptions> from_args_text(std::string_view args) { return DecideOptions::from_args(parse(args)); }

// The defaults as to_json writes them: members in the order an options array fills them, doubles
// with a decimal point even when whole, and the two unset optional thresholds as null.
const char* const kDefaultsJson =
    R"({"permute":false,"permute_below_confidence":0.0,"permute_groups":false,"permute_shortlisted_final":true,)"
    R"("experience_k":8,"experience_weight":2.0,"experience_temperature":0.2,"experience_candidates":3,)"
    R"("experience_auto_trust":false,"experience_below_margin":0.5,"experience_override_agree":6,)"
    R"("experience_override_min_trust":0.6,"experience_memory_first_margin":0.2,"embed_shortlist":0,)"
    R"("embed_shortlist_union":false,"max_options_per_pass":16,"finalists_per_group":3,"min_confidence":0.0,)"
    R"("oos_min_similarity":null,"oos_below_probability":null,"script_gate":true,"cache":true,)"
    R"("round_probabilities":true})";

TEST(DecideOptions, DefaultsAndTheirJson) {
  EXPECT_EQ(json::to_string(DecideOptions::defaults().to_json()), kDefaultsJson);
  // No argument here supplies a usable member: none is an object holding "options", or the options
  // value is null, an empty object or an empty array; every one must give the defaults.
  for (const char* args : {"{}", R"({"options": null})", R"({"options": {}})", R"({"options": []})", "[1, 2]",
                           "7", R"({"other": 1})"}) {
    auto r = from_args_text(args);
    ASSERT_TRUE(r.ok()) << args << ": " << r.error().display();
    EXPECT_EQ(*r, DecideOptions{}) << args;
    EXPECT_EQ(json::to_string(r->to_json()), kDefaultsJson) << args;
  }
}

TEST(DecideOptions, MembersAndPositions) {
  // An unknown member is skipped whatever its value, and zero is accepted as a count.
  auto r = from_args_text(R"({"options": {"experience_k": 0, "unknown": [1, {"x": 2}]}})");
  ASSERT_TRUE(r.ok());
  DecideOptions want;
  want.experience_k = 0;
  EXPECT_EQ(*r, want);

  // An integer is read where a double is expected, a negative double passes, and null leaves an
  // optional unset.
  r = from_args_text(R"({"options": {"min_confidence": 1, "oos_min_similarity": null, "oos_below_probability": 0.25,
      "finalists_per_group": 0, "experience_memory_first_margin": -1, "experience_k": 5, "experience_k": 6}})");
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->min_confidence, 1.0);
  EXPECT_FALSE(r->oos_min_similarity.has_value());
  EXPECT_EQ(r->oos_below_probability, 0.25);
  EXPECT_EQ(r->finalists_per_group, 0u);
  EXPECT_EQ(r->experience_memory_first_margin, -1.0);
  EXPECT_EQ(r->experience_k, 6u);  // the argument parser keeps the last of a repeated member
  // Written back, the whole number 1 shows as 1.0, while the count 0 stays an integer.
  std::string written = json::to_string(r->to_json());
  EXPECT_NE(written.find(R"("min_confidence":1.0,)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("finalists_per_group":0,)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("oos_below_probability":0.25,)"), std::string::npos) << written;

  // A short array fills only the first positions, here permute and permute_below_confidence, and
  // leaves the rest at their defaults.
  r = from_args_text(R"({"options": [true, 0.5]})");
  ASSERT_TRUE(r.ok());
  want = {};
  want.permute = true;
  want.permute_below_confidence = 0.5;
  EXPECT_EQ(*r, want);

  // All 23 positions, each set away from its default, read back through to_json.
  const char* all = R"([true, 0.1, true, false, 1, 1.5, 0.3, 4, true, 0.7, 2, 0.9, 0.4, 5, true, 6, 7, 0.8, 0.05,
                        0.15, false, false, false])";
  // The array goes straight to from_value, with no "options" wrapper, and its to_json output is
  // read back to check the round trip.
  r = DecideOptions::from_value(parse(all));
  ASSERT_TRUE(r.ok()) << r.error().display();
  auto again = DecideOptions::from_value(r->to_json());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(r->round_probabilities, false);
  // Position 19, here 0.05, lands on oos_min_similarity, and position 16, here 6, lands on
  // max_options_per_pass, as in the member order of kDefaultsJson.
  EXPECT_EQ(r->oos_min_similarity, 0.05);
  EXPECT_EQ(r->max_options_per_pass, 6u);
}

TEST(DecideOptions, Failures) {
  // Each case pairs an options value with the exact error text its read must display.
  const struct {
    std::string options;
    std::string want;
  } cases[] = {
      {R"({"experience_k": 3.0})", "json error: invalid type: floating point `3.0`, expected usize"},
      {R"({"experience_k": -1})", "json error: invalid value: integer `-1`, expected usize"},
      {R"({"experience_k": "3"})", "json error: invalid type: string \"3\", expected usize"},
      {R"({"experience_k": null})", "json error: invalid type: unit value, expected usize"},
      {R"({"min_confidence": null})", "json error: invalid type: unit value, expected f64"},
      {R"({"min_confidence": "0.5"})", "json error: invalid type: string \"0.5\", expected f64"},
      {R"({"oos_min_similarity": false})", "json error: invalid type: boolean `false`, expected f64"},
      {R"({"permute": 1})", "json error: invalid type: integer `1`, expected a boolean"},
      {R"({"cache": null})", "json error: invalid type: unit value, expected a boolean"},
      {R"({"script_gate": {}})", "json error: invalid type: map, expected a boolean"},
      {R"({"permute": []})", "json error: invalid type: sequence, expected a boolean"},
      {"5", "json error: invalid type: integer `5`, expected struct DecideOptions"},
      {"\"fast\"", "json error: invalid type: string \"fast\", expected struct DecideOptions"},
      {"true", "json error: invalid type: boolean `true`, expected struct DecideOptions"},
      {"-2.5", "json error: invalid type: floating point `-2.5`, expected struct DecideOptions"},
      {"[1]", "json error: invalid type: integer `1`, expected a boolean"},
      {"[true, 0.5, 1]", "json error: invalid type: integer `1`, expected a boolean"},
      // The first bad element is reported before the length.
      {"[false,0,false,true,8,2,0.2,3,false,0.5,6,0.6,0.2,0,false,16,3,0,null,null,true,true,1,true]",
       "json error: invalid type: integer `1`, expected a boolean"},
      {"[false,0,false,true,8,2,0.2,3,false,0.5,6,0.6,0.2,0,false,16,3,0,null,null,true,true,true,true]",
       "json error: invalid length 24, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // Each value is wrapped as the "options" member, so the failure passes through from_args as it
    // would in a call.
    auto r = from_args_text("{\"options\": " + c.options + "}");
    ASSERT_FALSE(r.ok()) << c.options;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
    EXPECT_EQ(r.error().display(), c.want) << c.options;
  }
}

}  // namespace
}  // namespace selvarin::decide
