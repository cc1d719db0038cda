/*
 * Tests turning tagged prose into ATF records, and the tag scanner underneath. `parse_tagged_atfs`
 * reads `(Kind name)` tags paragraph by paragraph. It gives each Function tag a record that takes
 * the paragraph's Data, Access and Event tags, plus the Component and Block names carried from
 * earlier paragraphs. `find_entity_tags` and `has_entity_tag` run the same scan with either
 * ASCII-only or Unicode white space allowed between kind and name, and must cope with malformed
 * UTF-8.
 */
#include "fastmemory/parser/parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace selvarin::fastmemory {
namespace {

using namespace std::string_literals;

using ingest::Atf;
using Strings = std::vector<std::string>;

// Builds the record the parser is expected to emit: the action is always "Dynamic Parse" and input
// and logic stay empty. Data holds the Data tag names first, then the component and then the block
// name, as the first table case shows. Access and events are comma-joined strings, so two `(Access
// k)` tags give "k,k".
Atf rec(std::string id, Strings data, std::string access = "", std::string events = "") {
  return Atf{std::move(id), "Dynamic Parse", "", "", std::move(data), std::move(access), std::move(events)};
}

// One table row: the input text and the whole expected record list, in output order.
struct Case {
  std::string name;
  std::string text;
  std::vector<Atf> want;
};

TEST(ParseTaggedAtfs, Table) {
  const std::vector<Case> cases = {
      {"full paragraph",
       "(Component Billing) (Block Payments) (Function charge_card) reads (Data card_ref) and (Data amount) "
       "through (Access payments_api) and emits (Event charged).",
       {rec("charge_card", {"card_ref", "amount", "Billing", "Payments"}, "payments_api", "charged")}},
      {"two functions share the paragraph",
       "(Function a) (Function b) (Data d) (Event e)",
       {rec("a", {"d"}, "", "e"), rec("b", {"d"}, "", "e")}},
      {"block carried into an untagged paragraph",
       "(Block Payments) The payment block.\n\nRetries are capped.",
       {rec("Payments", {}), rec("Payments", {})}},
      {"nothing before any block or component", "plain words\n\n(Data d) only", {}},
      {"empty text", "", {}},
      {"block equal to the function is not its own data", "(Block x) (Function x)", {rec("x", {})}},
      {"repeats kept", "(Function f) (Data d) (Data d) (Access k) (Access k)", {rec("f", {"d", "d"}, "k,k")}},
      {"later component replaces the carried one",
       "(Component C1) (Function f)\n\n(Component C2)\n\n(Function g)",
       {rec("f", {"C1"}), rec("C2", {}), rec("g", {"C2"})}},
      {"block after the function tags still applies", "(Function f) (Block B)", {rec("f", {"B"})}},
      {"no-break space separates kind and name", "(Function\u00A0a)", {rec("a", {})}},
      {"NEL separates kind and name", "(Function\u0085a)", {rec("a", {})}},
      {"ideographic space", "(Function\u3000a)", {rec("a", {})}},
      {"zero-width space does not", "(Function\u200Ba)", {}},
      {"kind is case-sensitive", "(function a)", {}},
      {"name stops at a non-ASCII letter", "(Function café)", {}},
      {"single line break inside a tag", "(Function\na)", {rec("a", {})}},
      {"paragraph break inside a tag", "(Function\n\na)", {}},
      {"a function named twice gives two records", "(Function a) x (Function a)", {rec("a", {}), rec("a", {})}},
  };
  // The case name is streamed into each failure so a mismatching row can be told apart.
  for (const auto& c : cases) EXPECT_EQ(parse_tagged_atfs(c.text), c.want) << c.name;
}

// The no-break space separates kind from name only in Unicode mode. Tab, vertical tab, form feed
// and CR work in both modes. Adjacent tags and a tag nested in an extra pair of parentheses are
// still found.
TEST(FindEntityTags, AsciiAndUnicodeWhiteSpace) {
  const std::string nbsp = "(Function\u00A0a)";
  EXPECT_TRUE(has_entity_tag(nbsp, TagSpace::Unicode));
  EXPECT_FALSE(has_entity_tag(nbsp, TagSpace::Ascii));
  for (auto space : {TagSpace::Ascii, TagSpace::Unicode}) {
    EXPECT_TRUE(has_entity_tag("x (Data\t\x0B\x0C\r y_1) z", space));
    const auto tags = find_entity_tags("(Block B)(Event e_1) ((Access k))", space);
    ASSERT_EQ(tags.size(), 3u);
    EXPECT_EQ(tags[0].kind, TagKind::Block);
    EXPECT_EQ(tags[1].name, "e_1");
    // begin and end are byte offsets with end exclusive: "(Block B)" is 9 bytes, so the next tag
    // starts at 9, and "(Event e_1)" is 11 bytes, so it ends at 20.
    EXPECT_EQ(tags[1].begin, 9u);
    EXPECT_EQ(tags[1].end, 20u);
    EXPECT_EQ(tags[2].kind, TagKind::Access);
    EXPECT_EQ(tags[2].name, "k");
  }
}

// Each case must be scanned and parsed without fault. A lone 0xFF before a tag and a cut-off lead
// byte after it leave the tag findable. A no-break space followed by a truncated three-byte
// sequence breaks the tag in Unicode mode.
TEST(FindEntityTags, MalformedUtf8IsSearchedSafely) {
  const std::vector<std::string> cases = {
      "\xFF(Function a)\xC3"s, "(Function\xC2\xA0\xE2\x80 a)"s,
      "\xE6\x97(Data d)"s,
  };
  EXPECT_EQ(find_entity_tags(cases[0], TagSpace::Unicode).size(), 1u);
  EXPECT_EQ(find_entity_tags(cases[0], TagSpace::Ascii).size(), 1u);
  EXPECT_TRUE(find_entity_tags(cases[1], TagSpace::Unicode).empty());
  EXPECT_EQ(find_entity_tags(cases[2], TagSpace::Ascii).size(), 1u);
  // The results are discarded; only returning without fault is checked.
  for (const auto& s : cases) (void)parse_tagged_atfs(s);
}

}  // namespace
}  // namespace selvarin::fastmemory
