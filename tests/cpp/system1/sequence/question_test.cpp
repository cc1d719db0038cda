/*
 * Tests how Question::parse turns a JSON definition into a Question: the error text for each
 * malformed definition, the option texts and labels each kind yields, how instructions are kept,
 * noul label trimming, option selection with with_options, and the trimmed_str_member helper.
 * Every parse uses the id "q1", so each expected error carries the prefix "question q1: ". Most
 * tests are tables of rows that are checked one by one in a loop.
 */
#include "system1/sequence/question.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.h"
#include "support/allocation_meter.h"
#include "support/test_support.h"

namespace selvarin::sequence {
namespace {

using test_support::parse;

// Parses with id "q1". On failure it records a non-fatal failure that shows the error's display
// text, then returns a default Question so the rest of the table still runs.
Question must_parse(std::string_view def) {
  auto q = Question::parse("q1", parse(def));
  EXPECT_TRUE(q.ok()) << def << " -> " << (q.ok() ? "" : q.error().display());
  return q.ok() ? std::move(q).value() : Question{};
}

using Strings = std::vector<std::string>;

TEST(QuestionParse, Errors) {
  struct Row {
    const char* definition;
    const char* message;
  };
  const std::string type_tail = "; use one of [choice, noul, score]";
  const Row rows[] = {
      {"[]", "definition must be an object"},
      {"\"choice\"", "definition must be an object"},
      {R"({"instructions": "x"})", "unknown type None; use one of [choice, noul, score]"},
      {R"({"type": 3, "instructions": "x"})", "unknown type None; use one of [choice, noul, score]"},
      {R"({"type": "Choice", "instructions": "x"})",
       R"(unknown type Some("Choice"); use one of [choice, noul, score])"},
      {R"({"type": "a\"b\\c\n\u0001\u007f", "instructions": "x"})",
       R"(unknown type Some("a\"b\\c\n\u{1}\u{7f}"); use one of [choice, noul, score])"},
      {R"({"type": "", "instructions": "x"})", R"(unknown type Some(""); use one of [choice, noul, score])"},
      {R"({"type": "choice", "labels": {}})", "no 'instructions'; add the text the model should answer"},
      {R"({"type": "choice", "instructions": "x", "labels": null, "criteria": ["a"]})",
       "'labels' is only supported for noul questions"},
      {R"({"type": "score", "instructions": "x", "labels": {"false": "n", "true": "y"}})",
       "'labels' is only supported for noul questions"},
      {R"({"type": "choice", "instructions": "x"})",
       "a choice question takes 'criteria' as a dict of label -> description, or a list of labels"},
      {R"({"type": "choice", "instructions": "x", "criteria": "a"})",
       "a choice question takes 'criteria' as a dict of label -> description, or a list of labels"},
      {R"({"type": "choice", "instructions": "x", "criteria": []})",
       "a choice question needs at least one criterion"},
      {R"({"type": "choice", "instructions": "x", "criteria": {}})",
       "a choice question needs at least one criterion"},
      {R"({"type": "score", "instructions": "x"})",
       "a score question takes 'criteria' as a list of level descriptions, index 0 first"},
      {R"({"type": "score", "instructions": "x", "criteria": {"0": "a"}})",
       "a score question takes 'criteria' as a list of level descriptions, index 0 first"},
      {R"({"type": "score", "instructions": "x", "criteria": []})", "a score question needs at least one level"},
      {R"({"type": "noul", "instructions": "x", "criteria": 3, "labels": 5})",
       "a noul question takes 'criteria' as a dict with optional 'true'/'false' descriptions, or omits it"},
      {R"({"type": "noul", "instructions": "x", "criteria": ["true"]})",
       "a noul question takes 'criteria' as a dict with optional 'true'/'false' descriptions, or omits it"},
  };
  // Every entry here is spliced in as a noul question's 'labels' and must give this one message.
  // The cases cover keys that are matched case-sensitively ("True"), values that are equal after
  // trimming, whitespace-only values, extra or missing keys, and non-string values.
  const std::string labels_message = "noul labels must map exactly 'false' and 'true' to distinct non-empty strings";
  const char* bad_labels[] = {
      "null",
      "[\"no\", \"yes\"]",
      R"({"false": "same", "true": "same"})",
      R"({"false": "same", "true": " same "})",
      R"({"false": "   ", "true": "yes"})",
      R"({"false": "no", "true": "yes", "maybe": "m"})",
      R"({"false": "no"})",
      R"({"false": "no", "True": "yes"})",
      R"({"false": "no", "true": 1})",
      R"({})",
  };
  for (const Row& r : rows) {
    auto q = Question::parse("q1", parse(r.definition));
    // ASSERT rather than EXPECT, because the next lines call error(), which is only meaningful on
    // a failed parse.
    ASSERT_FALSE(q.ok()) << r.definition;
    EXPECT_EQ(q.error().kind(), CoreError::Kind::InvalidInput) << r.definition;
    EXPECT_EQ(q.error().text(), std::string("question q1: ") + r.message) << r.definition;
  }
  for (const char* labels : bad_labels) {
    std::string def = std::string(R"({"type": "noul", "instructions": "x", "labels": )") + labels + "}";
    auto q = Question::parse("q1", parse(def));
    ASSERT_FALSE(q.ok()) << def;
    EXPECT_EQ(q.error().text(), "question q1: " + labels_message) << def;
  }
  // question_error builds an InvalidInput error, and its display adds the "invalid input: " prefix
  // in front of the text.
  EXPECT_EQ(question_error("id", "m").display(), "invalid input: question id: m");
}

TEST(QuestionParse, OptionTextsAndLabels) {
  struct Row {
    const char* definition;
    QuestionKind kind;
    Strings texts;
    Strings labels;
  };
  // For a choice dict, an entry renders as "label: description". A null or empty description
  // leaves the label alone, and a non-string description is written as compact JSON, so {"d": 5}
  // gives "d: 5". List items that are not strings become their JSON text, which also serves as
  // their label. Score levels render as "level i: ...". Only choice questions have labels. Noul
  // always lists false before true. In its criteria, keys match case-insensitively, a later
  // duplicate wins ("true" then "True" gives "b"), an empty value keeps the default, and unknown
  // keys are ignored. Custom labels replace the "false"/"true" prefixes after trimming.
  const Row rows[] = {
      {R"({"type": "choice", "instructions": "i", "criteria": ["a", "b"]})", QuestionKind::Choice,
       {"a", "b"}, {"a", "b"}},
      {R"({"type": "choice", "instructions": "i", "criteria": {"a": "first", "b": null, "c": "", "d": 5}})",
       QuestionKind::Choice, {"a: first", "b", "c", "d: 5"}, {"a", "b", "c", "d"}},
      {R"({"type": "choice", "instructions": "i", "criteria": [1, null, {"x": 2}, " s "]})",
       QuestionKind::Choice, {"1", "null", "{\"x\": 2}", " s "}, {"1", "null", "{\"x\": 2}", " s "}},
      {R"({"type": "choice", "instructions": "i", "criteria": {"a": [1, "b"]}})", QuestionKind::Choice,
       {"a: [1, \"b\"]"}, {"a"}},
      {R"({"type": "score", "instructions": "i", "criteria": ["low", "high"]})", QuestionKind::Score,
       {"level 0: low", "level 1: high"}, {}},
      {R"({"type": "score", "instructions": "i", "criteria": [null, "", 2.0]})", QuestionKind::Score,
       {"level 0: null", "level 1: ", "level 2: 2.0"}, {}},
      {R"({"type": "noul", "instructions": "i"})", QuestionKind::Noul,
       {"false: no, the statement does not hold", "true: yes, the statement holds"}, {}},
      {R"({"type": "noul", "instructions": "i", "criteria": null})", QuestionKind::Noul,
       {"false: no, the statement does not hold", "true: yes, the statement holds"}, {}},
      {R"({"type": "noul", "instructions": "i", "criteria": {"TRUE": "it holds"}})", QuestionKind::Noul,
       {"false: no, the statement does not hold", "true: it holds"}, {}},
      {R"({"type": "noul", "instructions": "i", "criteria": {"true": "a", "True": "b", "False": "", "x": 1}})",
       QuestionKind::Noul, {"false: no, the statement does not hold", "true: b"}, {}},
      {R"({"type": "noul", "instructions": "i", "criteria": {"false": 0}, "labels": {"false": " no ", "true": "yes"}})",
       QuestionKind::Noul, {"no: 0", "yes: yes, the statement holds"}, {}},
  };
  for (const Row& r : rows) {
    Question q = must_parse(r.definition);
    EXPECT_EQ(q.kind, r.kind) << r.definition;
    EXPECT_EQ(q.option_texts(), r.texts) << r.definition;
    // option_count must agree with the number of rendered texts.
    EXPECT_EQ(q.option_count(), r.texts.size()) << r.definition;
    EXPECT_EQ(q.choice_labels(), r.labels) << r.definition;
  }
}

TEST(QuestionParse, InstructionsAndIgnoredMembers) {
  struct Row {
    const char* instructions;
    const char* text;
  };
  // Non-string instructions are kept as their JSON text. String instructions are not trimmed. The
  // unknown "extra" member is ignored.
  const Row rows[] = {{"5", "5"}, {R"("")", ""}, {R"("  keep spaces ")", "  keep spaces "},
                      {"null", "null"}, {R"({"a": [1]})", R"({"a": [1]})"}};
  for (const Row& r : rows) {
    std::string def = std::string(R"({"type": "choice", "criteria": ["a"], "extra": 1, "instructions": )") +
                      r.instructions + "}";
    Question q = must_parse(def);
    EXPECT_EQ(q.instructions, r.text) << def;
    EXPECT_EQ(q.id, "q1");
  }
}

TEST(QuestionParse, NoulLabelsTrimmed) {
  Question q = must_parse(R"({"type": "noul", "instructions": "i", "labels": {"true": "yes", "false": " no "}})");
  // std::get throws if the parsed criteria is not the Noul alternative, which would fail the test.
  const auto& noul = std::get<QuestionCriteria::Noul>(q.criteria.value);
  EXPECT_EQ(noul.false_label, "no");
  EXPECT_EQ(noul.true_label, "yes");
}

TEST(QuestionWithOptions, PicksAndReorders) {
  Question q = must_parse(R"({"type": "choice", "instructions": "i", "criteria": {"a": "1", "b": "2", "c": "3", "d": "4"}})");
  // Indices pick options in the given order: {3, 1} yields d then b. Repeating an index, as in {0,
  // 0}, duplicates that option.
  const std::size_t idx[] = {3, 1};
  Question sub = q.with_options(idx);
  EXPECT_EQ(sub.option_texts(), (Strings{"d: 4", "b: 2"}));
  EXPECT_EQ(sub.choice_labels(), (Strings{"d", "b"}));
  const std::size_t repeat[] = {0, 0};
  EXPECT_EQ(q.with_options(repeat).choice_labels(), (Strings{"a", "a"}));

  // A score question keeps all of its levels whatever indices are passed: picking {1} still gives
  // both level texts.
  Question s = must_parse(R"({"type": "score", "instructions": "i", "criteria": ["x", "y"]})");
  const std::size_t one[] = {1};
  EXPECT_EQ(s.with_options(one).option_texts(), s.option_texts());
}

// A tournament takes a few options of a question at a time: the copy costs the options it picks,
// the same for a question of 20,000 criteria as for one of 8.
TEST(QuestionWithOptions, CopiesOnlyThePickedCriteria) {
  // Builds a choice question with n dict criteria directly as JSON objects, without going through
  // text parsing.
  auto question = [](std::size_t n) {
    json::Object criteria;
    for (std::size_t i = 0; i < n; ++i) {
      // Labels and descriptions longer than any in-place string, so each copy allocates.
      criteria.push_unique("the option labelled number " + std::to_string(i),
                           json::Value("a description long enough to live on the heap " + std::to_string(i)));
    }
    json::Object def;
    def.push_unique("type", "choice");
    def.push_unique("instructions", "pick the option that fits the state best");
    def.push_unique("criteria", json::Value(std::move(criteria)));
    // Calls value() without checking, which relies on these generated definitions always being
    // valid.
    return std::move(Question::parse("q1", json::Value(std::move(def)))).value();
  };
  const Question few = question(8), many = question(20000);
  const std::size_t picked[] = {5, 2};
  // Measures only the bytes allocated while with_options builds one copy from the given question.
  auto bytes = [&](const Question& q) {
    testing::AllocationMeter meter;
    const Question copy = q.with_options(picked);
    return meter.bytes();
  };
  // Equal byte counts for 8 and 20,000 criteria show that the cost of with_options depends on how
  // many options are picked, not on the size of the source question.
  EXPECT_EQ(bytes(many), bytes(few));
  EXPECT_EQ(many.with_options(picked).option_texts(), few.with_options(picked).option_texts());
}

TEST(TrimmedStrMember, Table) {
  // Trimming removes the ideographic space U+3000 and the trailing newline but keeps the inner
  // space. A non-string member and a missing member both give nullopt, while an empty string gives
  // an empty result.
  json::Value obj = parse(R"({"a": " \u3000x y\n", "b": 1, "c": ""})");
  EXPECT_EQ(trimmed_str_member(obj.as_object(), "a"), std::optional<std::string>("x y"));
  EXPECT_EQ(trimmed_str_member(obj.as_object(), "b"), std::nullopt);
  EXPECT_EQ(trimmed_str_member(obj.as_object(), "c"), std::optional<std::string>(""));
  EXPECT_EQ(trimmed_str_member(obj.as_object(), "z"), std::nullopt);
}

}  // namespace
}  // namespace selvarin::sequence
