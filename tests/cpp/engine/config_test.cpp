/*
 * Exercises read_config_text, which turns configuration text into a VondConfig or a Json-kind
 * CoreError whose display text ends in the line and column of the fault. Whole-blank text, an
 * empty object or an empty array gives the defaults. An object names members and skips unknown
 * ones, while an array fills members by position. The tests also cover the nested DensityPolicy
 * and LoadOptions records, the nesting limit, and LoadOptions::from_value, which reads an already
 * parsed value and so reports no position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/config.h"
#include "json/reader.h"

namespace selvarin::engine {
namespace {

// Reduces a parse to one comparable string: "<ok>" on success, otherwise the displayed error,
// after checking that the failure is of the Json kind.
std::string error_of(std::string_view text) {
  auto r = read_config_text(text);
  if (r.ok()) return "<ok>";
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
  return r.error().display();
}

// On a parse error this records a test failure and hands back the defaults. That way the following
// expectations still run and compare against default values.
VondConfig config_of(std::string_view text) {
  auto r = read_config_text(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : VondConfig{};
}

TEST(VondConfig, Defaults) {
  VondConfig c;
  EXPECT_EQ(c.density, density::DensityPolicy{});
  EXPECT_EQ(c.cluster_engine, ClusterEngine::Deterministic);
  EXPECT_TRUE(c.auto_density);
  EXPECT_FALSE(c.keth_dir.has_value());
  EXPECT_FALSE(c.embedder_dir.has_value());
  // The field is a float holding 0.35. Widened to double it shows as the nearest float,
  // 0.3499999940395355, so this pins both the value and the float type.
  EXPECT_EQ(static_cast<double>(c.dense_min_similarity), 0.3499999940395355);
  EXPECT_FALSE(c.fuzzy_requires_dense);
  EXPECT_FALSE(c.keth.has_value());
  LoadOptions l;
  EXPECT_EQ(l.model_file, "model.onnx");
  EXPECT_EQ(l.intra_threads, 0u);
  EXPECT_FALSE(l.ort_dylib.has_value());
  EXPECT_EQ(l.max_rows_per_pass, 8u);
  density::DensityPolicy p;
  EXPECT_EQ(p.min_links_per_function, 2u);
  EXPECT_EQ(p.max_isolated_functions, 0u);
  EXPECT_EQ(p.min_probe_recall, 0.95);
  EXPECT_EQ(p.probe_k, 5u);
  EXPECT_EQ(p.max_probes, 400u);
  EXPECT_EQ(p.max_rounds, 3u);
  EXPECT_EQ(p.max_concept_df_ratio, 0.5);
}

TEST(VondConfig, TextsGivingTheDefaults) {
  // Blank text counts only when the whole text is white space, including non-ASCII white space. An
  // empty object or array, an array holding an empty object, and objects with only unknown members
  // all leave every field at its default.
  const char* texts[] = {"",
                         "   \t\n\r\n",
                         "\xE3\x80\x80",          // U+3000
                         "\xC2\xA0\xC2\xA0",      // U+00A0 twice
                         "\v\f\xC2\x85\xE2\x80\xA8\xE2\x80\x8A",
                         "{}",
                         "[]",
                         "  \n{}\n  ",
                         "[{}]",
                         "{\"x\": 1, \"x\": [2, {\"y\": null}]}",  // repeated unknown member
                         "{\"Auto_Density\": false}"};               // names are case-sensitive
  for (const char* t : texts) {
    auto r = read_config_text(t);
    ASSERT_TRUE(r.ok()) << t << ": " << r.error().display();
    EXPECT_EQ(*r, VondConfig{}) << t;
  }
}

TEST(VondConfig, MembersRead) {
  // Unknown members inside a nested record are skipped too, and density members not given keep
  // their defaults, as max_probes 400 shows.
  VondConfig c = config_of(R"({"density": {"probe_k": 3, "extra": [1, 2]}, "cluster_engine": "fast_memory",
      "auto_density": false, "keth_dir": "k", "embedder_dir": "e\u00e9", "dense_min_similarity": 0.5,
      "fuzzy_requires_dense": true, "keth": {"model_file": "m.onnx", "intra_threads": 4, "ort_dylib": "/x.so",
      "max_rows_per_pass": 0}})");
  EXPECT_EQ(c.density.probe_k, 3u);
  EXPECT_EQ(c.density.max_probes, 400u);
  EXPECT_EQ(c.cluster_engine, ClusterEngine::FastMemory);
  EXPECT_FALSE(c.auto_density);
  EXPECT_EQ(c.keth_dir, "k");
  EXPECT_EQ(c.embedder_dir, "e\xC3\xA9");
  EXPECT_EQ(c.dense_min_similarity, 0.5f);
  EXPECT_TRUE(c.fuzzy_requires_dense);
  ASSERT_TRUE(c.keth.has_value());
  EXPECT_EQ(c.keth->model_file, "m.onnx");
  EXPECT_EQ(c.keth->intra_threads, 4u);
  EXPECT_EQ(c.keth->ort_dylib, "/x.so");
  // Zero is accepted for max_rows_per_pass; of the LoadOptions numbers, only intra_threads is
  // shown with an upper bound.
  EXPECT_EQ(c.keth->max_rows_per_pass, 0u);
}

TEST(VondConfig, MemberEdgeCases) {
  // A null optional string leaves it empty instead of failing.
  EXPECT_FALSE(config_of(R"({"keth_dir": null})").keth_dir.has_value());
  // An integer literal is accepted for the float field.
  EXPECT_EQ(config_of(R"({"dense_min_similarity": 1})").dense_min_similarity, 1.0f);
  EXPECT_EQ(config_of(R"({"dense_min_similarity": -2.5e-1})").dense_min_similarity, -0.25f);
  EXPECT_EQ(config_of(R"({"dense_min_similarity": 0.35})").dense_min_similarity, 0.35f);
  // 1e39 is beyond the float range, so narrowing gives infinity rather than an error.
  EXPECT_TRUE(std::isinf(config_of(R"({"dense_min_similarity": 1e39})").dense_min_similarity));
  // The engine may be written as a variant name or as a one-member object whose value is null.
  // Escapes in the name are decoded before it is matched.
  EXPECT_EQ(config_of(R"({"cluster_engine": {"fast_memory": null}})").cluster_engine, ClusterEngine::FastMemory);
  EXPECT_EQ(config_of(R"({"cluster_engine": { "deterministic" : null } })").cluster_engine,
            ClusterEngine::Deterministic);
  EXPECT_EQ(config_of(R"({"cluster_engine": "fast\u005fmemory"})").cluster_engine, ClusterEngine::FastMemory);
  // A keth object with only a null ort_dylib equals a default LoadOptions, so null there means
  // absent.
  EXPECT_EQ(config_of(R"({"keth": {"ort_dylib": null}})").keth, LoadOptions{});
  EXPECT_FALSE(config_of(R"({"keth": null})").keth.has_value());
  // The array form of keth fills model_file, then intra_threads, by position.
  EXPECT_EQ(config_of(R"({"keth": ["m", 2]})").keth->intra_threads, 2u);
  // 256 is the largest accepted thread count; 257 is among the failure cases.
  EXPECT_EQ(config_of(R"({"keth": {"intra_threads": 256}})").keth->intra_threads, 256u);

  // Array form: elements fill density, cluster_engine and auto_density in order. Members past the
  // end keep their defaults, like dense_min_similarity at 0.35f.
  VondConfig p = config_of(R"([{}, "fast_memory", false])");
  EXPECT_EQ(p.density, density::DensityPolicy{});
  EXPECT_EQ(p.cluster_engine, ClusterEngine::FastMemory);
  EXPECT_FALSE(p.auto_density);
  EXPECT_EQ(p.dense_min_similarity, 0.35f);

  // All eight positions: density, cluster_engine, auto_density, keth_dir, embedder_dir,
  // dense_min_similarity, fuzzy_requires_dense, keth. A ninth element fails with trailing
  // characters.
  VondConfig all = config_of(R"([[1, 2], "deterministic", true, "k", null, 2, true, ["f"]])");
  EXPECT_EQ(all.density.min_links_per_function, 1u);
  EXPECT_EQ(all.density.max_isolated_functions, 2u);
  EXPECT_EQ(all.keth_dir, "k");
  EXPECT_FALSE(all.embedder_dir.has_value());
  EXPECT_EQ(all.dense_min_similarity, 2.0f);
  EXPECT_EQ(all.keth->model_file, "f");
}

// Each message names the expected type or shape, then the line and column, which point into the
// text near the fault; in "{} {}" column 4 is the second opening brace. Non-ASCII white space
// before a value is not skipped; only wholly blank text is.
TEST(VondConfig, Failures) {
  const struct {
    // The full display text, or "<ok>" when the text must parse; "\v" alone is blank, so it gives
    // defaults.
    std::string text;
    // Integer bounds: 18446744073709551615 fits usize and so reaches the limit of 256. One more no
    // longer fits and is reported as floating point, and 1e3 is floating point even though its
    // value is whole.
    std::string want;
  } cases[] = {
      {"\xC2\xA0{}", "json error: expected value at line 1 column 1"},
      {"\xE3\x80\x80 {}", "json error: expected value at line 1 column 1"},
      {"\xFF", "json error: expected value at line 1 column 1"},  // not UTF-8, so not blank
      {"\v", "<ok>"},
      {"null", "json error: invalid type: null, expected struct VondConfig at line 1 column 4"},
      {"5", "json error: invalid type: integer `5`, expected struct VondConfig at line 1 column 1"},
      {"\"x\"", "json error: invalid type: string \"x\", expected struct VondConfig at line 1 column 3"},
      {"{\"auto_density\": true}x", "json error: trailing characters at line 1 column 23"},
      {"{} {}", "json error: trailing characters at line 1 column 4"},
      {"{\"keth_dir\": null, \"keth_dir\": \"m\"}", "json error: duplicate field `keth_dir` at line 1 column 30"},
      {"{\"auto_density\": null}", "json error: invalid type: null, expected a boolean at line 1 column 21"},
      {"{\"fuzzy_requires_dense\": 1}", "json error: invalid type: integer `1`, expected a boolean at line 1 column 26"},
      {"{\"auto_density\": [true]}", "json error: invalid type: sequence, expected a boolean at line 1 column 18"},
      {"{\"embedder_dir\": 5}", "json error: invalid type: integer `5`, expected a string at line 1 column 18"},
      {"{\"keth_dir\": {}}", "json error: invalid type: map, expected a string at line 1 column 14"},
      {"{\"dense_min_similarity\": \"0.5\"}",
       "json error: invalid type: string \"0.5\", expected f32 at line 1 column 30"},
      {"{\"dense_min_similarity\": null}", "json error: invalid type: null, expected f32 at line 1 column 29"},
      {"{\"cluster_engine\": \"Fast_Memory\"}",
       "json error: unknown variant `Fast_Memory`, expected `deterministic` or `fast_memory` at line 1 column 32"},
      {"{\"cluster_engine\": {\"x\": null}}",
       "json error: unknown variant `x`, expected `deterministic` or `fast_memory` at line 1 column 23"},
      {"{\"cluster_engine\": null}", "json error: expected value at line 1 column 20"},
      {"{\"cluster_engine\": 1}", "json error: expected value at line 1 column 20"},
      {"{\"cluster_engine\": true}", "json error: expected value at line 1 column 20"},
      {"{\"cluster_engine\": [\"fast_memory\"]}", "json error: expected value at line 1 column 20"},
      {"{\"cluster_engine\": {}}", "json error: expected value at line 1 column 21"},
      {"{\"cluster_engine\": {1: null}}", "json error: key must be a string at line 1 column 21"},
      {"{\"cluster_engine\": {\"fast_memory\": null, \"x\": null}}",
       "json error: expected value at line 1 column 40"},
      {"{\"cluster_engine\": {\"fast_memory\": 1}}",
       "json error: invalid type: integer `1`, expected unit at line 1 column 36"},
      {"{\"cluster_engine\": {\"fast_memory\": []}}",
       "json error: invalid type: sequence, expected unit at line 1 column 36"},
      {"[{}, \"deterministic\", true, null, null, 0.35, false, null, 1]",
       "json error: trailing characters at line 1 column 60"},
      {"[{},]", "json error: trailing comma at line 1 column 5"},
      {"[{}, \"deterministic\", true, null, null, 0.35, false, null,]",
       "json error: trailing comma at line 1 column 59"},
      {"[{} \"deterministic\"]", "json error: expected `,` or `]` at line 1 column 5"},
      {"{\"keth\": 5}", "json error: invalid type: integer `5`, expected struct LoadOptions at line 1 column 10"},
      {"{\"keth\": \"m\"}", "json error: invalid type: string \"m\", expected struct LoadOptions at line 1 column 12"},
      {"{\"keth\": {\"intra_threads\": -1}}",
       "json error: invalid value: integer `-1`, expected usize at line 1 column 29"},
      {"{\"keth\": {\"intra_threads\": 2.0}}",
       "json error: invalid type: floating point `2.0`, expected usize at line 1 column 30"},
      {"{\"keth\": {\"max_rows_per_pass\": 1e3}}",
       "json error: invalid type: floating point `1000.0`, expected usize at line 1 column 34"},
      {"{\"keth\": {\"intra_threads\": 257}}",
       "json error: invalid value: integer `257`, expected an intra-op thread count of at most 256 at line 1 "
       "column 30"},
      {"{\"keth\": {\"intra_threads\": 18446744073709551615}}",
       "json error: invalid value: integer `18446744073709551615`, expected an intra-op thread count of at most "
       "256 at line 1 column 47"},
      {"{\"keth\": {\"intra_threads\": 18446744073709551616}}",
       "json error: invalid type: floating point `18446744073709551616.0`, expected usize at line 1 column 47"},
      {"{\"keth\": {\"intra_threads\": \"2\"}}",
       "json error: invalid type: string \"2\", expected usize at line 1 column 30"},
      {"{\"keth\": {\"model_file\": null}}", "json error: invalid type: null, expected a string at line 1 column 28"},
      {"{\"keth\": {\"model_file\": \"a\", \"model_file\": \"b\"}}",
       "json error: duplicate field `model_file` at line 1 column 42"},
      {"{\"keth\": [\"m\", 1, null, 2, 3]}", "json error: trailing characters at line 1 column 28"},
      {"{", "json error: EOF while parsing an object at line 1 column 1"},
      {"[", "json error: EOF while parsing a list at line 1 column 1"},
      {"{\"auto_density\":", "json error: EOF while parsing a value at line 1 column 16"},
      {"{\"keth\": {\"model_file\": \"m\"", "json error: EOF while parsing an object at line 1 column 27"},
      {"{\"auto_density\" true}", "json error: expected `:` at line 1 column 17"},
      {"{\"auto_density\": true \"x\": 1}", "json error: expected `,` or `}` at line 1 column 23"},
      {"{\"auto_density\": true,}", "json error: trailing comma at line 1 column 23"},
      {"{auto_density: true}", "json error: key must be a string at line 1 column 2"},
      {"{\"x\": [1,}]}", "json error: expected value at line 1 column 10"},
      {"{\"x\": tru}", "json error: expected ident at line 1 column 10"},
      {"{\"keth_dir\": \"a\nb\"}",
       "json error: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{\n  \"auto_density\": 1\n}", "json error: invalid type: integer `1`, expected a boolean at line 2 column 19"},
      {"{\"density\": null}", "json error: invalid type: null, expected struct DensityPolicy at line 1 column 16"},
  };
  // error_of also checks that each failure is of the Json kind.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.text), c.want) << c.text;
  }
}

TEST(VondConfig, NestingLimitCountsTheWholeText) {
  // The configuration object is level 1: 126 more levels inside an unknown member are accepted,
  // 127 are not.
  std::string ok = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(error_of(ok), "<ok>");
  std::string deep = "{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // Column 132 is the five characters of {"x": plus 127 brackets, i.e. the last opening bracket,
  // where level 128 would begin.
  EXPECT_EQ(error_of(deep), "json error: recursion limit exceeded at line 1 column 132");
  // Nested records count too: config, keth.
  std::string rec = "{\"keth\": {\"x\":" + std::string(125, '[') + std::string(125, ']') + "}}";
  EXPECT_EQ(error_of(rec), "<ok>");
  std::string rec_deep = "{\"keth\": {\"x\":" + std::string(126, '[') + std::string(126, ']') + "}}";
  // The configuration and keth take two levels, so 126 brackets inside keth make 128 and fail like
  // the flat case.
  EXPECT_NE(error_of(rec_deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(DensityPolicy, ReadAsTheDensityMember) {
  // Wraps a policy text as the density member so it goes through the same reader as a full
  // configuration.
  auto density_of = [](const std::string& policy) {
    return config_of("{\"density\": " + policy + "}").density;
  };
  density::DensityPolicy p = density_of(R"({"probe_k": 3, "extra": [1, 2]})");
  EXPECT_EQ(p.probe_k, 3u);
  density::DensityPolicy want;
  want.probe_k = 3;
  // Equality with a default policy changed only in probe_k shows the unknown extra member had no
  // effect.
  EXPECT_EQ(p, want);

  // Array form fills the policy fields in declaration order, here min_links_per_function then
  // max_isolated_functions.
  p = density_of("[1, 2]");
  want = {};
  want.min_links_per_function = 1;
  want.max_isolated_functions = 2;
  EXPECT_EQ(p, want);

  // An integer is accepted for the double min_probe_recall.
  EXPECT_EQ(density_of(R"({"min_probe_recall": 1})").min_probe_recall, 1.0);
  // Seven elements fill through max_concept_df_ratio at index 6; an eighth element fails with
  // trailing characters.
  EXPECT_EQ(density_of("[0, 0, 0.5, 1, 2, 3, 0.25]").max_concept_df_ratio, 0.25);

  const struct {
    std::string policy;
    std::string want;  // message without the position
  } failures[] = {
      {R"({"probe_k": -1})", "invalid value: integer `-1`, expected usize"},
      {R"({"probe_k": 2.5})", "invalid type: floating point `2.5`, expected usize"},
      {R"({"max_rounds": "3"})", "invalid type: string \"3\", expected usize"},
      {R"({"max_rounds": null})", "invalid type: null, expected usize"},
      {R"({"min_probe_recall": null})", "invalid type: null, expected f64"},
      {R"({"min_probe_recall": true})", "invalid type: boolean `true`, expected f64"},
      {"[1, 2, 0.5, 1, 2, 3, 0.5, 8]", "trailing characters"},
      {"null", "invalid type: null, expected struct DensityPolicy"},
      {"7", "invalid type: integer `7`, expected struct DensityPolicy"},
      {R"({"probe_k": 3, "probe_k": 4})", "duplicate field `probe_k`"},
  };
  for (const auto& f : failures) {
    auto r = read_config_text("{\"density\": " + f.policy + "}");
    ASSERT_FALSE(r.ok()) << f.policy;
    const std::string& text = r.error().text();
    // Cuts the message at " at line " so the table can state it without a position.
    EXPECT_EQ(text.substr(0, text.find(" at line ")), f.want) << f.policy;
  }
}

TEST(DensityPolicy, FieldIndexAndExpecting) {
  // field_index gives a field's position in array form; lookup is case-sensitive, so Probe_k has
  // none.
  EXPECT_EQ(density::DensityPolicy::field_index("min_links_per_function"), 0u);
  EXPECT_EQ(density::DensityPolicy::field_index("max_concept_df_ratio"), 6u);
  EXPECT_EQ(density::DensityPolicy::field_index("Probe_k"), std::nullopt);
  // expecting is the name used in invalid-type messages such as expected struct DensityPolicy.
  EXPECT_EQ(density::DensityPolicy::expecting, "struct DensityPolicy");
}

TEST(LoadOptions, FromValue) {
  // Parses first and then converts, so errors from from_value carry no line and column.
  auto from = [](std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.ok()) << text;
    return LoadOptions::from_value(*v);
  };
  auto a = from(R"(["m.onnx", 2])");
  ASSERT_TRUE(a.ok());
  LoadOptions want;
  want.model_file = "m.onnx";
  want.intra_threads = 2;
  EXPECT_EQ(*a, want);
  // An empty array leaves every field at its default.
  EXPECT_EQ(*from("[]"), LoadOptions{});
  // Aggregate order is model_file, intra_threads, ort_dylib, max_rows_per_pass. Model_file differs
  // in case, so it is skipped as unknown.
  EXPECT_EQ(*from(R"({"max_rows_per_pass": 0, "Model_file": 1})"), (LoadOptions{"model.onnx", 0, {}, 0}));
  // The argument parser has merged a repeated member already: the last one counts.
  EXPECT_EQ(from(R"({"model_file": "a", "model_file": "b"})")->model_file, "b");

  // A too-long array is reported by its length, not as trailing characters, and the 256 thread
  // limit still applies without a text position.
  const struct {
    std::string text;
    std::string want;
  } failures[] = {
      {R"(["m", 1, null, 2, 3])", "json error: invalid length 5, expected fewer elements in array"},
      {"null", "json error: invalid type: null, expected struct LoadOptions"},
      {"true", "json error: invalid type: boolean `true`, expected struct LoadOptions"},
      {"\"m\"", "json error: invalid type: string \"m\", expected struct LoadOptions"},
      {R"({"intra_threads": -3})", "json error: invalid value: integer `-3`, expected usize"},
      {R"({"intra_threads": 1.5})", "json error: invalid type: floating point `1.5`, expected usize"},
      {R"({"intra_threads": 100000})",
       "json error: invalid value: integer `100000`, expected an intra-op thread count of at most 256"},
      {R"({"model_file": null})", "json error: invalid type: null, expected a string"},
      {R"({"ort_dylib": 3})", "json error: invalid type: integer `3`, expected a string"},
      {R"([5])", "json error: invalid type: integer `5`, expected a string"},
  };
  for (const auto& f : failures) {
    auto r = from(f.text);
    ASSERT_FALSE(r.ok()) << f.text;
    // Every failure keeps the Json kind, as with read_config_text.
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Json);
    EXPECT_EQ(r.error().display(), f.want) << f.text;
  }
}

}  // namespace
}  // namespace selvarin::engine
