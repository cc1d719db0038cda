/*
 * Tests the record-reading layer, where a Record<T> built from field descriptors maps JSON members
 * onto struct fields. read_text streams straight from raw text, and read_value reads a value that
 * parse produced. Most tests feed the same input to both paths and require equal results and equal
 * error messages, with only the text path adding a line and column. Other tests cover optional and
 * nested fields, enum names taken from EnumNames, custom field readers written against Source,
 * number bounds, the null wording chosen by NullWord, and truncated or mutated text.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/record.h"

namespace selvarin::json {

// A record shaped like the memory's function records: seven required members.
struct Rec {
  std::string id;
  std::string action;
  std::string input;
  std::string logic;
  std::vector<std::string> data_connections;
  std::string access;
  std::string events;

  // Built once as a function-local static. "Atf" is the name errors use, as in "expected struct
  // Atf with 7 elements". Each field passed true is required. The declaration order here is also
  // the element order when the record arrives as an array, as kRecArray shows.
  static const Record<Rec>& record() {
    static const Record<Rec> rec("Atf",
                                 {field("id", &Rec::id, true), field("action", &Rec::action, true),
                                  field("input", &Rec::input, true), field("logic", &Rec::logic, true),
                                  field("data_connections", &Rec::data_connections, true),
                                  field("access", &Rec::access, true), field("events", &Rec::events, true)});
    return rec;
  }
  // Defaulted equality compares all seven members, so one EXPECT_EQ against expected_rec checks
  // every field.
  friend bool operator==(const Rec&, const Rec&) = default;
};

enum class Fmt : std::uint8_t { Auto, Atf, EntityTags, Text };
template <>
struct EnumNames<Fmt> {
  // The position of a name is the variant number the source returns ("atf" gives 1, "text" gives 3
  // below), so this order must follow the enumerator order of Fmt.
  static std::span<const std::string_view> names() {
    // Static storage keeps the returned span valid after the function returns.
    static constexpr std::array<std::string_view, 4> kNames = {"auto", "atf", "entity_tags", "text"};
    return kNames;
  }
};

// Optional members, a nested optional record, an enum and a custom field.
struct Opts {
  bool flag = false;
  std::uint32_t small = 7;
  std::int64_t signed_count = 0;
  std::optional<Rec> rec;
  Fmt fmt = Fmt::Auto;
  std::optional<float> ratio;
  std::vector<double> temps;
  std::vector<double> list;
  std::map<std::string, double> by_name;

  // Fields given without a third argument are optional: an object may leave them out, as the
  // two-member object read near the end of OptionalNestedEnumAndCustomFields does.
  static const Record<Opts>& record() {
    static const Record<Opts> rec("Opts", {
        field("flag", &Opts::flag),
        field("small", &Opts::small),
        field("signed_count", &Opts::signed_count),
        field("rec", &Opts::rec),
        field("fmt", &Opts::fmt),
        field("ratio", &Opts::ratio),
        field("list", &Opts::list),
        field("by_name", &Opts::by_name),
        custom_field<Opts>("temps",
                           [](Source& src, Opts& o) -> Outcome {
                             // Peeks first so that a non-array is reported through type_mismatch
                             // as "expected a sequence", naming the value actually found.
                             auto k = src.peek();
                             if (!k) return Unexpected{std::move(k).error()};
                             if (*k != Source::Next::Array) return Unexpected{src.type_mismatch("a sequence")};
                             if (auto b = src.begin_array(); !b) return b;
                             // next_element yields an error, false at the end of the array
                             // (success), or true with the next element ready. Each element goes
                             // through read_f64, so a null element fails with "expected f64".
                             for (;;) {
                               auto more = src.next_element();
                               if (!more) return Unexpected{std::move(more).error()};
                               if (!*more) return {};
                               double d = 0;
                               if (auto r = read_f64(src, d); !r) return r;
                               o.temps.push_back(d);
                             }
                           }),
    });
    return rec;
  }
};

namespace {

// Both constants hold the same record, by name and by position. The repeated "a" and the padded
// access string check that values come back unchanged, neither deduplicated nor trimmed.
const char* const kRecObject =
    R"({"id":"f1","action":"run","input":"x","logic":"l","data_connections":["a","b","a"],"access":" p, q ","events":""})";
const char* const kRecArray = R"(["f1","run","x","l",["a","b","a"]," p, q ",""])";

Rec expected_rec() { return Rec{"f1", "run", "x", "l", {"a", "b", "a"}, " p, q ", ""}; }

// Reads `text` both ways: streaming from the text, and from the parsed value.
struct Both {
  Result<Rec> text;
  Result<Rec> value;
};
// Returns the streamed result and the result read from the parsed value side by side, so each test
// can compare the two sources.
Both read_both(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return Both{read_text(text, Rec::record(), NullWord::Null), read_value(*parsed, Rec::record(), NullWord::Null)};
}

// Maps success to "<ok>" so that a mismatch against an expected error text prints readably.
std::string message(const Result<Rec>& r) { return r.ok() ? "<ok>" : r.error().message; }

TEST(Record, BothFormsBothSources) {
  // The third input reverses the member order and adds unknown members, "ID" and a nested "extra".
  // Both are skipped, and "ID" shows that names match case-sensitively.
  for (const char* t : {kRecObject, kRecArray,
                        R"({"events":"","access":" p, q ","data_connections":["a","b","a"],"logic":"l","input":"x",)"
                        R"("action":"run","id":"f1","ID":5,"extra":{"k":[1,{}]}})"}) {
    Both b = read_both(t);
    ASSERT_TRUE(b.text.ok()) << t << ": " << b.text.error().display();
    ASSERT_TRUE(b.value.ok()) << t << ": " << b.value.error().display();
    EXPECT_EQ(*b.text, expected_rec()) << t;
    EXPECT_EQ(*b.value, expected_rec()) << t;
  }
}

TEST(Record, ErrorsAgreeAcrossSources) {
  // Same message from both sources; only the text source adds a position.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"id":"a","action":"b","logic":"d","data_connections":[],"access":""})", "missing field `input`"},
      {R"({"id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":"a","data_connections":"x"})", "invalid type: string \"x\", expected a sequence"},
      {R"({"id":"a","data_connections":["x",2]})", "invalid type: integer `2`, expected a string"},
      {R"(["a","b"])", "invalid length 2, expected struct Atf with 7 elements"},
      {"[]", "invalid length 0, expected struct Atf with 7 elements"},
      {R"(["a","b","c",4,[],"e","f","g"])", "invalid type: integer `4`, expected a string"},
      {"null", "invalid type: null, expected struct Atf"},
      {"true", "invalid type: boolean `true`, expected struct Atf"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Atf"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct Atf"},
  };
  for (const auto& c : cases) {
    Both b = read_both(c.text);
    EXPECT_EQ(message(b.text), c.want) << c.text;
    EXPECT_EQ(message(b.value), c.want) << c.text;
    if (!b.text.ok()) {
      EXPECT_GT(b.text.error().line, 0u) << c.text;
    }
    if (!b.value.ok()) {
      EXPECT_EQ(b.value.error().line, 0u) << c.text;
    }
  }
}

TEST(Record, ErrorsThatDependOnTheSource) {
  const std::string eight = R"(["a","b","c","d",[],"e","f","g"])";
  Both b = read_both(eight);
  // The text reader stops after the seventh element and finds leftover input. The value reader
  // sees the whole array and reports its length instead.
  EXPECT_EQ(b.text.error().display(), "trailing characters at line 1 column 29");
  EXPECT_EQ(b.value.error().display(), "invalid length 8, expected fewer elements in array");

  // A repeated member is seen only in text; the parsed value kept the last one.
  const std::string dup =
      R"({"id":"a","id":"b","action":"","input":"","logic":"","data_connections":[],"access":"","events":""})";
  b = read_both(dup);
  // The streaming reader rejects a repeated record member. parse keeps the last "id", so the value
  // path succeeds with "b".
  EXPECT_EQ(b.text.error().display(), "duplicate field `id` at line 1 column 15");
  ASSERT_TRUE(b.value.ok());
  EXPECT_EQ(b.value->id, "b");

  // From text only white space may follow the record.
  auto t = read_text(std::string(kRecObject) + " \n", Rec::record(), NullWord::Null);
  EXPECT_TRUE(t.ok());
  t = read_text(std::string(kRecObject) + " ,", Rec::record(), NullWord::Null);
  EXPECT_EQ(message(t), "trailing characters");
  // Skipped members must be well-formed.
  t = read_text(R"({"x": [1,], "id": "a"})", Rec::record(), NullWord::Null);
  EXPECT_EQ(t.error().display(), "trailing comma at line 1 column 10");
}

TEST(Record, OptionalNestedEnumAndCustomFields) {
  // small is the u32 maximum, and signed_count is INT64_MIN. rec uses the positional form inside
  // an object. by_name repeats "choice:2", and both sources keep the last value (2.0), unlike
  // record members, where the text path rejects a repeat.
  const char* text = R"({"flag": true, "small": 4294967295, "signed_count": -9223372036854775808,
      "rec": ["f1","run","x","l",["a","b","a"]," p, q ",""], "fmt": "entity_tags", "ratio": 0.1,
      "temps": [1, 0.5, -2], "list": [3, 1e-3], "by_name": {"choice:2": 0.5, "score": 1, "choice:2": 2}})";
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.ok());
  // Pass 0 reads from the parsed value, and pass 1 reads from the text.
  for (int from_text = 0; from_text < 2; ++from_text) {
    auto r = from_text ? read_text(text, Opts::record(), NullWord::Null)
                       : read_value(*parsed, Opts::record(), NullWord::Null);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(r->flag);
    EXPECT_EQ(r->small, 4294967295u);
    EXPECT_EQ(r->signed_count, INT64_MIN);
    EXPECT_EQ(r->rec, expected_rec());
    EXPECT_EQ(r->fmt, Fmt::EntityTags);
    // 0.1 read into an optional<float> equals 0.1f, the value narrowed to f32.
    EXPECT_EQ(r->ratio, 0.1f);
    EXPECT_EQ(r->temps, (std::vector<double>{1, 0.5, -2}));
    EXPECT_EQ(r->list, (std::vector<double>{3, 1e-3}));
    EXPECT_EQ(r->by_name, (std::map<std::string, double>{{"choice:2", 2.0}, {"score", 1.0}}));
  }
  // A null member leaves the optional field empty instead of failing.
  auto n = read_text(R"({"rec": null, "ratio": null})", Opts::record(), NullWord::Null);
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->rec.has_value());
  EXPECT_FALSE(n->ratio.has_value());
}

TEST(Record, NumberLimitsAndNullWord) {
  const struct {
    std::string text;
    NullWord word;
    std::string want;
  } cases[] = {
      {R"({"small": 4294967296})", NullWord::Null, "invalid value: integer `4294967296`, expected u32"},
      {R"({"small": -1})", NullWord::Null, "invalid value: integer `-1`, expected u32"},
      {R"({"signed_count": 9223372036854775808})", NullWord::Null,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"signed_count": 1.5})", NullWord::Null, "invalid type: floating point `1.5`, expected i64"},
      {R"({"flag": null})", NullWord::Null, "invalid type: null, expected a boolean"},
      {R"({"flag": null})", NullWord::UnitValue, "invalid type: unit value, expected a boolean"},
      {R"({"ratio": "x"})", NullWord::Null, "invalid type: string \"x\", expected f32"},
      {R"({"temps": [1, null]})", NullWord::Null, "invalid type: null, expected f64"},
      {R"({"rec": 5})", NullWord::Null, "invalid type: integer `5`, expected struct Atf"},
      {R"({"list": {}})", NullWord::Null, "invalid type: map, expected a sequence"},
      {R"({"list": [1, "2"]})", NullWord::Null, "invalid type: string \"2\", expected f64"},
      {R"({"by_name": []})", NullWord::Null, "invalid type: sequence, expected a map"},
      {R"({"by_name": {"a": null}})", NullWord::Null, "invalid type: null, expected f64"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok());
    auto v = read_value(*parsed, Opts::record(), c.word);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_EQ(v.error().display(), c.want) << c.text;
    auto t = read_text(c.text, Opts::record(), c.word);
    ASSERT_FALSE(t.ok()) << c.text;
    // Only message is compared for text, since display() would append the position.
    EXPECT_EQ(t.error().message, c.want) << c.text;
  }
}

TEST(Record, UnitVariantFromAValue) {
  const struct {
    std::string text;
    // A variant is accepted as a bare string or as a map with exactly one key whose value is null.
    // The result is the name's index; matching is case-sensitive, and a map with zero or two keys
    // is an invalid value.
    std::string want;  // "<n>" for a success with variant n
  } cases[] = {
      {R"("atf")", "<1>"},
      {R"({"text": null})", "<3>"},
      {R"("ATF")", "unknown variant `ATF`, expected one of `auto`, `atf`, `entity_tags`, `text`"},
      {R"({"Text": null})", "unknown variant `Text`, expected one of `auto`, `atf`, `entity_tags`, `text`"},
      {R"({"text": 1})", "invalid type: integer `1`, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"atf": null, "text": null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"atf\"]", "invalid type: sequence, expected string or map"},
      {"3", "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_TRUE(parsed.ok());
    auto src = make_value_source(*parsed, NullWord::Null);
    auto r = src->unit_variant(EnumNames<Fmt>::names());
    // Success is printed as "<index>" so that successes and errors fit in one string column.
    std::string got = r.ok() ? std::string("<").append(std::to_string(*r)).append(">") : r.error().display();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Record, StringListHelper) {
  // Empty strings and multi-byte UTF-8 come back byte for byte.
  auto ok = read_string_list(*parse(R"(["a", "", "é"])"), NullWord::Null);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "", "\xC3\xA9"}));
  EXPECT_EQ(read_string_list(*parse("\"a\""), NullWord::Null).error().display(),
            "invalid type: string \"a\", expected a sequence");
  EXPECT_EQ(read_string_list(*parse("{}"), NullWord::Null).error().display(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read_string_list(*parse("[\"a\", [1]]"), NullWord::Null).error().display(),
            "invalid type: sequence, expected a string");
  // With UnitValue, a null element is described as "unit value".
  EXPECT_EQ(read_string_list(*parse("[null]"), NullWord::UnitValue).error().display(),
            "invalid type: unit value, expected a string");
}

TEST(Record, FoundValueWording) {
  // How a record's error describes the value it found, and how other messages name its kind.
  const struct {
    std::string text;
    std::string want;
    std::string kind;
  } cases[] = {
      {"null", "null", "null"},
      {"false", "boolean `false`", "a boolean"},
      {"0", "integer `0`", "a number"},
      {"-7", "integer `-7`", "a number"},
      {"2.0", "floating point `2.0`", "a number"},
      {"1e20", "floating point `100000000000000000000.0`", "a number"},
      {"-0", "floating point `-0.0`", "a number"},
      {"0.000001", "floating point `0.000001`", "a number"},
      {R"("a\nb\u0001")", "string \"a\\nb\\u{1}\"", "a string"},
      {"[]", "sequence", "an array"},
      {"{}", "map", "an object"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(*parse(c.text), NullWord::Null), c.want) << c.text;
    EXPECT_STREQ(kind_words(*parse(c.text)), c.kind.c_str()) << c.text;
  }
  EXPECT_EQ(describe(Value(), NullWord::UnitValue), "unit value");
  std::array<std::string_view, 1> one = {"a"};
  // one_of wraps each name in backticks; the error strings above show how several names are
  // joined.
  EXPECT_EQ(one_of(one), "`a`");
}

TEST(Record, SingleFieldPositionalWording) {
  struct Cfg {
    std::uint64_t max_seq_length = 0;
  };
  Record<Cfg> rec("Cfg", {field("max_seq_length", &Cfg::max_seq_length, true)});
  // With a count of one, the wording uses the singular "element".
  EXPECT_EQ(rec.positional_expected(), "struct Cfg with 1 element");
  auto r = read_text("[]", rec, NullWord::Null);
  EXPECT_EQ(r.error().message, "invalid length 0, expected struct Cfg with 1 element");
  r = read_text("{\"other\": 1}", rec, NullWord::Null);
  // The missing field is reported at the closing brace (column 12), once every member has been
  // seen.
  EXPECT_EQ(r.error().display(), "missing field `max_seq_length` at line 1 column 12");
  r = read_text("[256]", rec, NullWord::Null);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->max_seq_length, 256u);
}

}  // namespace
}  // namespace selvarin::json

namespace selvarin::json {
namespace {

// Every proper prefix of the document must fail. Every single-byte substitution must either
// succeed or fail with a line of at least 1. The unknown "zz" member exercises skipping of nested
// content.
TEST(Record, TextPrefixesAndMutationsFailCleanly) {
  const std::string doc =
      R"({"flag": true, "rec": {"id":"a","action":"b","input":"c","logic":"d","data_connections":["x"],)"
      R"("access":"","events":""}, "fmt": {"text": null}, "temps": [1.5, 2], "zz": [{"q": [null]}]})";
  ASSERT_TRUE(read_text(doc, Opts::record(), NullWord::Null).ok());
  for (std::size_t n = 0; n < doc.size(); ++n) {
    auto r = read_text(doc.substr(0, n), Opts::record(), NullWord::Null);
    EXPECT_FALSE(r.ok()) << n;
  }
  const char replacements[] = {'"', '[', ']', '{', '}', ',', ':', '0', '-', 'n', ' ', '\x01', '\xFF'};
  for (std::size_t i = 0; i < doc.size(); ++i) {
    for (char c : replacements) {
      std::string t = doc;
      t[i] = c;
      auto r = read_text(t, Opts::record(), NullWord::Null);
      if (!r.ok()) {
        EXPECT_GE(r.error().line, 1u) << t;
      }
      // The same text through the parser and the value source must not crash either.
      if (auto v = parse(t); v.ok()) (void)read_value(*v, Opts::record(), NullWord::Null);
    }
  }
}

TEST(Record, CustomReadersThatMisuseTheSourceGetAnError) {
  // A custom reader that opens an array without checking the kind first.
  struct R {
    int n = 0;
  };
  // begin_array is called with no peek, so the source itself must report the mismatch, with a
  // position when reading text.
  Record<R> rec("R", {custom_field<R>("xs", [](Source& src, R& r) -> Outcome {
                   if (auto b = src.begin_array(); !b) return b;
                   for (;;) {
                     auto more = src.next_element();
                     if (!more) return Unexpected{std::move(more).error()};
                     if (!*more) return {};
                     // skip accepts an element of any kind, so a number, an array and an object
                     // count 3.
                     if (auto s = src.skip(); !s) return s;
                     ++r.n;
                   }
                 })});
  EXPECT_EQ(read_text(R"({"xs": 5})", rec, NullWord::Null).error().display(),
            "invalid type: integer `5`, expected a sequence at line 1 column 8");
  EXPECT_EQ(read_value(*parse(R"({"xs": {}})"), rec, NullWord::Null).error().display(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read_text(R"({"xs": [1, [2], {}]})", rec, NullWord::Null)->n, 3);
}

}  // namespace
}  // namespace selvarin::json
