// Grounding: reading the "style" argument and attaching memory text to a state.
#include "engine/grounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "support/test_support.h"

namespace selvarin::engine {
namespace {

using test_support::parse;

// Comparing serialized text rather than values makes member order and placement part of every
// expectation, which is what these tests check.
std::string write(const json::Value& v) { return json::to_string(v); }

// ---- attach_memory ------------------------------------------------------------------------------

TEST(AttachMemory, Table) {
  struct Row {
    const char* state;
    const char* text;
    const char* want;
  };
  const Row rows[] = {
      // empty text: the state unchanged, whatever its kind
      {R"({"a":1})", "", R"({"a":1})"},
      {R"([1,2])", "", R"([1,2])"},
      {R"("s")", "", R"("s")"},
      // arrays: the system message goes before the last element
      {R"([1,2])", "m", R"([1,{"role":"system","content":"memory: m"},2])"},
      {R"(["only"])", "m", R"([{"role":"system","content":"memory: m"},"only"])"},
      {R"([1,2,3])", "m", R"([1,2,{"role":"system","content":"memory: m"},3])"},
      // an empty array is wrapped like a scalar
      {R"([])", "m", R"({"input":[],"memory":"m"})"},
      // objects: "memory" appended last, or replaced where it stands
      {R"({"x":1})", "m", R"({"x":1,"memory":"m"})"},
      {R"({"a":1,"memory":"old","b":2})", "m", R"({"a":1,"memory":"m","b":2})"},
      {R"({})", "m", R"({"memory":"m"})"},
      // scalars
      {R"("s")", "m", R"({"input":"s","memory":"m"})"},
      {R"(null)", "m", R"({"input":null,"memory":"m"})"},
      {R"(true)", "m", R"({"input":true,"memory":"m"})"},
      {R"(2.5)", "m", R"({"input":2.5,"memory":"m"})"},
  };
  for (const Row& row : rows) {
    const json::Value state = parse(row.state);
    // The copy is taken before the call so that the second check can show attach_memory left its
    // argument as it was, for every kind of state.
    const json::Value before = state;
    EXPECT_EQ(write(attach_memory(state, row.text)), row.want) << row.state << " + " << row.text;
    EXPECT_EQ(state, before) << "the argument must not change: " << row.state;
  }
}

// ---- attach_memory_styled -----------------------------------------------------------------------

TEST(AttachMemoryStyled, Table) {
  const GroundStyle labelled = GroundStyle::labelled();
  const GroundStyle passages = GroundStyle::passages();
  // Fields are, in order, passages_only, top, key and first, as the lambda in the ground_state
  // test names them. These three custom styles exist only to show how key and first act on scalars
  // and objects.
  GroundStyle input_first{false, 0, "input", true};
  GroundStyle input_last{false, 0, "input", false};
  GroundStyle memory_first{false, 0, "memory", true};
  struct Row {
    const char* name;
    const char* state;
    const GroundStyle* style;
    const char* want;
    // Rows give text only to override this default, as the empty-text row does.
    const char* text = "t";
  };
  // With the key "input", first places the memory member and then the wrapped state replaces it,
  // leaving 7. With last, the state goes in first and "t" replaces it.
  const Row rows[] = {
      {"empty text keeps the state", R"({"a":1})", &passages, R"({"a":1})", ""},
      {"labelled object", R"({"x":1})", &labelled, R"({"x":1,"memory":"t"})"},
      // unlike attach_memory, an existing member of the key is dropped and the new one placed
      // first or last
      {"labelled object with memory inside", R"({"a":1,"memory":"old","b":2})", &labelled,
       R"({"a":1,"b":2,"memory":"t"})"},
      {"passages object", R"({"x":1,"passage":"old"})", &passages, R"({"passage":"t","x":1})"},
      {"memory first", R"({"x":1})", &memory_first, R"({"memory":"t","x":1})"},
      // arrays ignore key and first, the empty one included
      {"passages array", R"([1,2])", &passages, R"([1,{"role":"system","content":"memory: t"},2])"},
      {"passages empty array", R"([])", &passages, R"({"input":[],"memory":"t"})"},
      {"passages one-element array", R"([1])", &passages, R"([{"role":"system","content":"memory: t"},1])"},
      // scalars
      {"labelled string", R"("s")", &labelled, R"({"input":"s","memory":"t"})"},
      {"passages string", R"("s")", &passages, R"({"passage":"t","input":"s"})"},
      {"passages null", R"(null)", &passages, R"({"passage":"t","input":null})"},
      // a key of "input" collides with the wrapped state: one member stays
      {"input key first", R"(7)", &input_first, R"({"input":7})"},
      {"input key last", R"(7)", &input_last, R"({"input":"t"})"},
  };
  // The parsed state is a temporary here, so unlike the attach_memory test there is no check that
  // the argument stays unchanged.
  for (const Row& row : rows) {
    EXPECT_EQ(write(attach_memory_styled(parse(row.state), row.text, *row.style)), row.want) << row.name;
  }
}

// ---- the "style" argument -----------------------------------------------------------------------

TEST(GroundStyleArg, PresetsAndRecords) {
  // Writing the presets out field by field fixes their values, so the rows below can use them as
  // expected results.
  const GroundStyle passages{true, 3, "passage", true};
  const GroundStyle labelled{false, 0, "memory", false};
  EXPECT_EQ(GroundStyle::passages(), passages);
  EXPECT_EQ(GroundStyle::labelled(), labelled);
  struct Row {
    const char* args;
    GroundStyle want;
  };
  // Absent, null or non-object arguments give labelled. A record sets only the members it names
  // and ignores unknown ones such as "other". An array fills the fields in declaration order, and
  // the fields it does not reach keep the labelled defaults: [true,4] sets passages_only and top,
  // and key and first stay "memory" and false.
  const Row rows[] = {
      {R"({})", labelled},
      {R"({"style":null})", labelled},
      {R"([1])", labelled},  // not an object: no members, so the style is absent
      {R"({"style":"labelled"})", labelled},
      {R"({"style":"passages"})", passages},
      {R"({"style":{}})", labelled},
      {R"({"style":{"top":2}})", {false, 2, "memory", false}},
      {R"({"style":{"first":true,"other":[1]}})", {false, 0, "memory", true}},
      {R"({"style":{"key":"k","passages_only":true}})", {true, 0, "k", false}},
      {R"({"style":[]})", labelled},
      {R"({"style":[true,4]})", {true, 4, "memory", false}},
      {R"({"style":[false,0,"ctx",true]})", {false, 0, "ctx", true}},
  };
  // ASSERT stops the loop at the first row that fails to parse and shows that row's error, so
  // later rows are never checked against a broken result.
  for (const Row& row : rows) {
    Result<GroundStyle> got = read_ground_style_arg(parse(row.args));
    ASSERT_TRUE(got.ok()) << row.args << ": " << got.error().display();
    EXPECT_EQ(*got, row.want) << row.args;
  }
}

// Each row must fail, and the whole displayed message is compared, so both the wording and the
// escaping are fixed.
TEST(GroundStyleArg, Errors) {
  struct Row {
    const char* args;
    const char* message;
  };
  const Row rows[] = {
      {R"({"style":"object"})", R"(invalid input: unknown grounding style "object" (passages | labelled | object))"},
      {R"({"style":"Passages"})", R"(invalid input: unknown grounding style "Passages" (passages | labelled | object))"},
      {R"({"style":""})", R"(invalid input: unknown grounding style "" (passages | labelled | object))"},
      {R"({"style":"a\"b\\c\n\t\r\u0000\u001f\u007f"})",
       R"(invalid input: unknown grounding style "a\"b\\c\n\t\r\0\u{1f}\u{7f}" (passages | labelled | object))"},
      // C1 control characters are control characters too; other non-ASCII text stays as it is
      {R"({"style":"\u0085é\u009f"})",
       R"(invalid input: unknown grounding style "\u{85}é\u{9f}" (passages | labelled | object))"},
      {R"({"style":true})", "json error: invalid type: boolean `true`, expected struct GroundStyle"},
      {R"({"style":5})", "json error: invalid type: integer `5`, expected struct GroundStyle"},
      {R"({"style":{"top":null}})", "json error: invalid type: null, expected usize"},
      {R"({"style":{"top":-1}})", "json error: invalid value: integer `-1`, expected usize"},
      {R"({"style":{"first":1}})", "json error: invalid type: integer `1`, expected a boolean"},
      {R"({"style":{"key":null}})", "json error: invalid type: null, expected a string"},
      {R"({"style":[false,0,"k",true,1]})", "json error: invalid length 5, expected fewer elements in array"},
  };
  for (const Row& row : rows) {
    Result<GroundStyle> got = read_ground_style_arg(parse(row.args));
    ASSERT_FALSE(got.ok()) << row.args;
    EXPECT_EQ(got.error().display(), row.message) << row.args;
  }
}

// ---- joined passages and the report ---------------------------------------------------------

std::vector<query::Hit> hits_with_texts(std::initializer_list<const char*> texts) {
  // Ids follow position (n0, n1, ...), so a report's list of hit ids can be written out in
  // advance.
  std::vector<query::Hit> hits;
  int i = 0;
  for (const char* t : texts) {
    query::Hit h;
    h.id = "n" + std::to_string(i++);
    h.text = t;
    hits.push_back(std::move(h));
  }
  return hits;
}

TEST(JoinPassages, Table) {
  struct Row {
    const char* name;
    std::vector<query::Hit> hits;
    std::uint64_t top, max_chars;
    const char* want;
  };
  // The separator "\n\n" costs 2 bytes. "abc" plus 2 plus "defg" is 9, so a budget of 8 keeps
  // "abc" and 9 keeps both. The first passage is always kept whole, the first one that does not
  // fit ends the text, and top counts only non-empty texts, with 0 meaning no limit: top 2 over
  // "", "a", "", "b", "c" gives "a\n\nb". At UINT64_MAX both still fit, so the length sums must
  // not wrap.
  const Row rows[] = {
      {"3 + 2 + 4 bytes exceed 8", hits_with_texts({"abc", "defg"}), 0, 8, "abc"},
      {"3 + 2 + 4 bytes fit 9", hits_with_texts({"abc", "defg"}), 0, 9, "abc\n\ndefg"},
      {"the first passage whole beyond the budget", hits_with_texts({"a long first passage", "b"}), 0, 4,
       "a long first passage"},
      {"the first that does not fit ends the text", hits_with_texts({"a", "too long here", "b"}), 0, 6, "a"},
      {"empty texts are skipped and not counted", hits_with_texts({"", "a", "", "b", "c"}), 2, 100,
       "a\n\nb"},
      {"top 1", hits_with_texts({"a", "b"}), 1, 100, "a"},
      {"no hits", {}, 0, 100, ""},
      {"only empty texts", hits_with_texts({"", ""}), 0, 100, ""},
      {"a budget near the top of the range", hits_with_texts({"a", "b"}), 0, UINT64_MAX, "a\n\nb"},
      {"a budget below the separator", hits_with_texts({"a", "b"}), 0, 1, "a"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(join_passages(row.hits, row.top, row.max_chars), row.want) << row.name;
  }
}

// Only the plain style (no passages, key "memory", not first) keeps an existing "memory" member
// in its place; every other style drops it and puts its key first or last.
TEST(GroundState, ThePlainStyleAloneAttachesInPlace) {
  // One state with "memory" in the middle serves every row, so the rows differ only in where that
  // member ends up.
  const json::Value state = parse(R"({"a":1,"memory":"old","b":2})");
  auto style = [](bool passages_only, std::uint64_t top, std::string key, bool first) {
    return GroundStyle{passages_only, top, std::move(key), first};
  };
  struct Row {
    const char* name;
    GroundStyle style;
    const char* want;
  };
  // A top does not stop in-place replacement. With another key the old "memory" stays untouched
  // and the new key is appended last.
  const Row rows[] = {
      {"plain", style(false, 0, "memory", false), R"({"a":1,"memory":"m","b":2})"},
      {"plain with a top", style(false, 2, "memory", false), R"({"a":1,"memory":"m","b":2})"},
      {"passages only, key memory, last", style(true, 0, "memory", false), R"({"a":1,"b":2,"memory":"m"})"},
      {"first", style(false, 0, "memory", true), R"({"memory":"m","a":1,"b":2})"},
      {"another key", style(false, 0, "ctx", false), R"({"a":1,"memory":"old","b":2,"ctx":"m"})"},
  };
  for (const Row& row : rows) EXPECT_EQ(write(ground_state(state, "m", row.style)), row.want) << row.name;
  // A scalar: the plain style wraps it like attach_memory.
  EXPECT_EQ(write(ground_state(json::Value(7), "m", GroundStyle::labelled())), R"({"input":7,"memory":"m"})");
}

TEST(MemoryReport, MembersInOrderAndNonFiniteConfidenceAsNull) {
  query::QueryResult result;
  result.matched = true;
  result.handoff = false;
  result.confidence = 0.75;
  result.hits = hits_with_texts({"x", ""});
  json::Value report = memory_report(true, result);
  // The stage is never set on the result, so its name is taken from query::name rather than
  // written as a literal.
  const std::string stage(query::name(result.stage));
  EXPECT_EQ(write(report), R"({"used":true,"stage":")" + stage +
                               R"(","matched":true,"handoff":false,"confidence":0.75,"hits":["n0","n1"]})");
  // A NaN confidence must come out as JSON null (a default json::Value) and not as a number,
  // whatever value used has.
  result.confidence = std::nan("");
  EXPECT_EQ(*memory_report(false, result).get("confidence"), json::Value());

  // memory_member yields the text `"memory":` followed by the serialized value, ready to splice
  // into an object. For a string this is the quoted string, and for the report it is the whole
  // report as written above.
  EXPECT_EQ(memory_member(json::Value("r")), R"("memory":"r")");
  EXPECT_EQ(memory_member(report), R"("memory":)" + write(report));
}

}  // namespace
}  // namespace selvarin::engine
