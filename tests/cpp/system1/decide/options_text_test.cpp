/*
 * Checks that the options' own text writer gives exactly the text of writing their JSON value, for
 * the defaults and for a set where every field is changed. The changed values test how numbers are
 * formatted: the largest 64-bit unsigned integer, negative zero, a tiny and a huge double, NaN,
 * infinity, and a sum that doesn't round to a short decimal.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "json/writer.h"
#include "system1/decide/options.h"

namespace selvarin::decide {
namespace {

TEST(OptionsText, EqualsTheWrittenRecord) {
  DecideOptions changed;
  changed.permute = true;
  changed.permute_below_confidence = 0.1;
  changed.permute_groups = true;
  changed.permute_shortlisted_final = false;
  changed.experience_k = 18446744073709551615ull;
  changed.experience_weight = -0.0;
  changed.experience_temperature = 1e-7;
  changed.experience_candidates = 0;
  changed.experience_auto_trust = true;
  changed.experience_below_margin = 1e16;
  changed.experience_override_agree = 1;
  changed.experience_override_min_trust = std::numeric_limits<double>::quiet_NaN();
  changed.experience_memory_first_margin = std::numeric_limits<double>::infinity();
  changed.embed_shortlist = 5;
  changed.embed_shortlist_union = true;
  changed.max_options_per_pass = 0;
  changed.finalists_per_group = 7;
  changed.min_confidence = 0.30000000000000004;
  changed.oos_min_similarity = 0.5;
  changed.oos_below_probability = -2.0;
  changed.script_gate = false;
  changed.cache = false;
  changed.round_probabilities = false;
  // Both sets go through the same comparison, so a field that one writer prints and the other
  // leaves out shows up as a text mismatch.
  for (const DecideOptions& o : {DecideOptions::defaults(), changed}) {
    EXPECT_EQ(o.to_json_text(), json::to_string(o.to_json()));
  }
}

}  // namespace
}  // namespace selvarin::decide
