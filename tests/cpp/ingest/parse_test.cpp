/*
 * Tests the parsers that turn document text into ParsedDoc records, links and per-id texts, one
 * format at a time and then through parse_document. The formats are markdown-like ATF headings
 * with "[ID: ...]" and "**Field:**" lines, entity tags such as "(Function name)", and plain prose
 * split into passages. Auto mixes all three in one document. The helpers split_list_items,
 * trim_brackets_quotes and has_alphanumeric are tested alongside. merge_equal_ids, the entity-tag
 * expansion limit, parallel calls and random fragment documents are tested last. show and ids only
 * turn results into strings for expectations and failure messages.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ingest/atf.h"
#include "ingest/internal.h"

namespace selvarin::ingest {
namespace {

using namespace std::string_literals;

using Strings = std::vector<std::string>;

// Renders every record, link and text on its own line, fields joined by " | " and each data
// connection closed by ';', so a failed expectation prints the whole parse.
std::string show(const ParsedDoc& d) {
  std::string s;
  for (const auto& a : d.atfs) {
    s += "{" + a.id + " | " + a.action + " | " + a.input + " | " + a.logic + " | [";
    for (const auto& c : a.data_connections) s += c + ";";
    s += "] | " + a.access + " | " + a.events + "}\n";
  }
  for (const auto& [f, t] : d.links) s += "link " + f + " -> " + t + "\n";
  for (const auto& [k, v] : d.texts) s += "text " + k + " = «" + v + "»\n";
  return s;
}

// Record ids in record order with duplicates kept, so tests see both the order and any repeats.
Strings ids(const ParsedDoc& d) {
  Strings v;
  for (const auto& a : d.atfs) v.push_back(a.id);
  return v;
}

// ---- ATF text format --------------------------------------------------------------------------

TEST(AtfText, HeadingIds) {
  // A heading is a line whose first non-white character is '#' and that holds the case-sensitive
  // marker "[ID:". The id is what follows it, up to the close or the line end, stripped of white
  // space and enclosing backticks or brackets: "[ID: `pay_01`]" gives pay_01. An empty id makes no
  // record.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"## Payment [ID: `pay_01`]", {"pay_01"}},
      {"# [ID: X] Title", {"X"}},
      {"# Title [ID: [A]]", {"A"}},
      {"# Title [ID: ]\n**Action:** ignored", {}},
      {"# Title [id: x]", {}},
      {"  # Indented [ID: I]", {"I"}},
      // Trimming is Unicode White_Space, around the heading and around the id.
      {"\u3000# Wide [ID:\u00A0`w`\u2003]", {"w"}},
      {"# No close [ID: open end  ", {"open end"}},
      {"Title [ID: X]", {}},  // a heading must start with '#'
      {"# A [ID: a]\n# B [ID: b]\n# A again [ID: a]", {"a", "b", "a"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ids(parse_atf_text(text)), want) << "text: " << text;
}

TEST(AtfText, EmptyIdIgnoresLinesUpToNextHeading) {
  // The heading with an empty id opens no record, so its Action line is dropped and goes to
  // neither neighbour; u's text is only "kept".
  const ParsedDoc d = parse_atf_text("# T [ID: ]\n**Action:** lost\n# U [ID: u]\n**Action:** kept");
  ASSERT_EQ(d.atfs.size(), 1u) << show(d);
  EXPECT_EQ(d.atfs[0].action, "kept");
  EXPECT_EQ(d.texts.at("u"), "kept");
}

struct FieldCase {
  // Each body is parsed after the line "# F [ID: F]". want is the single record expected and text
  // the expected texts entry for F.
  std::string body;  // lines after "# F [ID: F]"
  Atf want;
  std::string text;
};

TEST(AtfText, Fields) {
  // Fills id "F" so each case lists only the six fields that vary.
  const auto atf = [](std::string action, std::string input, std::string logic, Strings data,
                      std::string access, std::string events) {
    return Atf{"F", std::move(action), std::move(input), std::move(logic), std::move(data),
               std::move(access), std::move(events)};
  };
  // A field line is "**Name:** value", optionally after "- " or "* ". Any other line stays plain
  // text and leaves action at its default, the id "F". Names ignore case, and "Data Connections"
  // and "DATA-CONNECTIONS" both match. Input values are also split into data_connections: "order
  // id, amount" gives {"amount", "order_id"}. Events and Access are split and rejoined with ','. A
  // repeated Action keeps the last value. Repeated Data merges into one sorted, de-duplicated
  // list. The text holds field values before plain lines: "a # Sub heading".
  const std::vector<FieldCase> cases = {
      {"**Action:** Charge card", atf("Charge card", "", "", {}, "", ""), "Charge card"},
      {"- **Action:** Charge card", atf("Charge card", "", "", {}, "", ""), "Charge card"},
      {"* **Action:** Charge card", atf("Charge card", "", "", {}, "", ""), "Charge card"},
      {"Action: Charge card", atf("F", "", "", {}, "", ""), "Action: Charge card"},
      {"**Action**: Charge card", atf("F", "", "", {}, "", ""), "**Action**: Charge card"},
      {"**Data Connections:** a", atf("F", "", "", {"a"}, "", ""), "a"},
      {"**DATA-CONNECTIONS:** a", atf("F", "", "", {"a"}, "", ""), "a"},
      {"** Action **:** x", atf("F", "", "", {}, "", ""), "x"},
      {"**Input:** order id, amount", atf("F", "order id, amount", "", {"amount", "order_id"}, "", ""),
       "order id, amount"},
      {"**Events:** created; paid | refunded", atf("F", "", "", {}, "", "created,paid,refunded"),
       "created; paid | refunded"},
      {"**Event:** x", atf("F", "", "", {}, "", "x"), "x"},
      {"**Access:** [read], (write)", atf("F", "", "", {}, "read,write", ""), "[read], (write)"},
      {"**Access:** -", atf("F", "", "", {}, "", ""), "-"},
      {"**Logic:** if paid", atf("F", "", "if paid", {}, "", ""), "if paid"},
      {"**Action:** one\n**Action:** two", atf("two", "", "", {}, "", ""), "one two"},
      {"**Data:** b, a\n**Data:** a; c", atf("F", "", "", {"a", "b", "c"}, "", ""), "b, a a; c"},
      {"**Action:** Charge card\n**Owner:** team a\n- retries 3 times",
       atf("Charge card", "", "", {}, "", ""), "Charge card team a - retries 3 times"},
      {"", atf("F", "", "", {}, "", ""), ""},
      {"   \n\t\n", atf("F", "", "", {}, "", ""), ""},
      {"# Sub heading\n**Action:** a", atf("a", "", "", {}, "", ""), "a # Sub heading"},
      {"**Action:** x:** y", atf("x:** y", "", "", {}, "", ""), "x:** y"},
      {"**Input:**", atf("F", "", "", {}, "", ""), ""},
  };
  // Exactly one record is expected, since each body follows the same single heading.
  for (const auto& c : cases) {
    const ParsedDoc d = parse_atf_text("# F [ID: F]\n" + c.body);
    ASSERT_EQ(d.atfs.size(), 1u) << c.body;
    EXPECT_EQ(d.atfs[0], c.want) << "body: " << c.body << "\n" << show(d);
    EXPECT_EQ(d.texts.at("F"), c.text) << "body: " << c.body;
  }
}

TEST(AtfText, LinesBeforeFirstHeadingAreIgnored) {
  // Lines before the first heading belong to no record and are dropped, and "\r\n" endings leave
  // no carriage return in the value "a".
  const ParsedDoc d = parse_atf_text("**Action:** stray\nfree\n# F [ID: F]\r\n**Action:** a\r\n");
  ASSERT_EQ(d.atfs.size(), 1u);
  EXPECT_EQ(d.atfs[0].action, "a");
  EXPECT_EQ(d.texts.at("F"), "a");
}

TEST(AtfText, Links) {
  // "Links" and "Context Links" both give (record id, target) pairs, split like other lists. "--"
  // has no alphanumeric character and adds none.
  const ParsedDoc d =
      parse_atf_text("# [ID: F1]\n**Links:** F2, F3\n# [ID: F4]\n**Context Links:** F1 | (F2)\n**Links:** --");
  EXPECT_EQ(d.links, (std::vector<Link>{{"F1", "F2"}, {"F1", "F3"}, {"F4", "F1"}, {"F4", "F2"}}));
}

TEST(AtfText, SameIdTwiceKeepsBothRecordsAndSecondText) {
  // parse_atf_text keeps both records with the same id; merging is left to parse_document. texts
  // is keyed by id, so the second record's text replaces the first.
  const ParsedDoc d = parse_atf_text("# [ID: F]\n**Action:** one\n# [ID: F]\n**Action:** two");
  EXPECT_EQ(ids(d), (Strings{"F", "F"}));
  EXPECT_EQ(d.texts.at("F"), "two");
}

TEST(SplitListItems, Table) {
  // Items split on ',', ';' and '|'. Each is trimmed of white space and of enclosing brackets and
  // quotes, and each U+0020 becomes '_'. Items without an alphanumeric character are dropped;
  // order and duplicates are kept. The two ends are trimmed independently: "f(x)" loses only its
  // trailing ')'.
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"a, b;c|d", {"a", "b", "c", "d"}},
      {"f(x)", {"f(x"}},
      {"(x)", {"x"}},
      {"--, (), ''", {}},
      {" order id ", {"order_id"}},
      {"a\u00A0b", {"a\u00A0b"}},  // only U+0020 becomes '_'
      {"[ `x y` ]", {"`x_y`"}},  // the inner space stops the removal at each end
      {"b, a, b", {"b", "a", "b"}},
      {"", {}},
      {"数据", {"数据"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(split_list_items(in), want) << "value: " << in;
}

TEST(TrimBracketsQuotes, RemovesMixedRunsAtBothEnds) {
  // Removes any mixed run of brackets, backticks and quotes from each end only. Inner ones stay,
  // and a white-space character ends the run.
  EXPECT_EQ(trim_brackets_quotes("{[(`'\"x\"'`)]}"), "x");
  EXPECT_EQ(trim_brackets_quotes("a(b)c"), "a(b)c");
  EXPECT_EQ(trim_brackets_quotes("()"), "");
  EXPECT_EQ(trim_brackets_quotes(" (x) "), " (x) ");  // white space is not removed here
}

TEST(HasAlphanumeric, Table) {
  // Letters and digits count in their Unicode sense ("²", "日"), while malformed UTF-8 bytes count
  // as none.
  EXPECT_FALSE(has_alphanumeric(""));
  EXPECT_FALSE(has_alphanumeric("-- () !?"));
  EXPECT_TRUE(has_alphanumeric("-a-"));
  EXPECT_TRUE(has_alphanumeric("²"));
  EXPECT_TRUE(has_alphanumeric("日"));
  EXPECT_FALSE(has_alphanumeric("\xFF\xC3"s));
}

// ---- Plain-text passages ----------------------------------------------------------------------

TEST(PlainText, SingleWord) {
  // The id is a slug of the source name, '_', and an eight-character suffix that depends on the
  // passage text. The record's action is "Passage" and its data connections are the keywords,
  // capitalised.
  const ParsedDoc d = parse_plain_text("abc", "doc");
  ASSERT_EQ(d.atfs.size(), 1u);
  EXPECT_EQ(d.atfs[0], (Atf{"doc_0541574b", "Passage", "", "", {"Abc"}, "", ""}));
  EXPECT_EQ(d.texts, (TextMap{{"doc_0541574b", "abc"}}));
  EXPECT_TRUE(d.links.empty());
}

TEST(PlainText, MyNotesExample) {
  // The first three sentences form one passage and the fourth starts another, since a passage
  // holds at most three sentences. The blank line then sets "Kappa." apart.
  const ParsedDoc d = parse_plain_text(
      "Alpha beta gamma. Delta epsilon. Zeta eta. Theta iota.\n\nKappa.", "My Notes.txt");
  ASSERT_EQ(d.atfs.size(), 3u) << show(d);
  EXPECT_EQ(ids(d), (Strings{"my_notes_txt_9a982c82", "my_notes_txt_cc1bdce8", "my_notes_txt_c204ed72"}));
  // Only passage 0's keywords, capitalised, de-duplicated and in byte order; "Theta" and "Iota"
  // belong to the second passage.
  EXPECT_EQ(d.atfs[0].data_connections, (Strings{"Alpha", "Beta", "Delta", "Epsilon", "Eta", "Gamma", "Zeta"}));
  EXPECT_EQ(d.texts.at("my_notes_txt_9a982c82"), "Alpha beta gamma. Delta epsilon. Zeta eta.");
  EXPECT_EQ(d.texts.at("my_notes_txt_cc1bdce8"), "Theta iota.");
  EXPECT_EQ(d.texts.at("my_notes_txt_c204ed72"), "Kappa.");
}

TEST(PlainText, Keywords) {
  // Stop words ("The", "It", "was") are dropped and numbers kept. Case variants collapse to one
  // capitalised keyword, as "data DATA Data" gives "Data".
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"The cat sat. It was happy!", {"Cat", "Happy", "Sat"}},
      {"Data 2024", {"2024", "Data"}},
      {"größe straße", {"Größe", "Straße"}},
      {"data DATA Data", {"Data"}},
      {"élan zeta", {"Zeta", "Élan"}},  // byte order: 0xC3 sorts after every ASCII letter
  };
  for (const auto& [text, want] : cases) {
    const ParsedDoc d = parse_plain_text(text, "doc");
    ASSERT_EQ(d.atfs.size(), 1u) << text;
    EXPECT_EQ(d.atfs[0].data_connections, want) << text;
  }
}

TEST(PlainText, Grouping) {
  const auto sentence = [](std::size_t bytes) {  // "xxx…x." of exactly `bytes` bytes
    return std::string(bytes - 1, 'x') + ".";
  };
  // Sentences join a passage while its joined text stays small enough: 200 + 1 + 200 + 1 + 80 =
  // 482 bytes fit in one, one byte more splits it {2, 1}, and 300 + 1 + 200 splits too. A single
  // 1000-byte sentence still forms its own passage. "A. B. C. D." shows the three-sentence cap,
  // and a blank line ends a passage.
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> cases = {
      {sentence(200) + " " + sentence(200) + " " + sentence(80), {3}},
      {sentence(200) + " " + sentence(200) + " " + sentence(81), {2, 1}},
      {sentence(300) + " " + sentence(200), {1, 1}},
      {"A. B. C. D.", {3, 1}},
      {sentence(1000), {1}},
      {"A. B.\n\nC.", {2, 1}},
  };
  for (const auto& [text, sizes] : cases) {
    const ParsedDoc d = parse_plain_text(text, "doc");
    std::vector<std::size_t> got;
    for (const auto& a : d.atfs) {
      // Sentences per passage are counted by full stops, as each generated sentence ends in
      // exactly one '.'.
      const std::string& t = d.texts.at(a.id);
      got.push_back(static_cast<std::size_t>(std::count(t.begin(), t.end(), '.') -
                                             std::count(t.begin(), t.end(), 'y')));
    }
    EXPECT_EQ(got, sizes) << "text of " << text.size() << " bytes";
  }
}

TEST(PlainText, Titles) {
  // The title is lowercased into a slug. Non-alphanumerics become '_' and case or letter-digit
  // changes add one ("myFile.v2" gives "my_file_v_2_"). A title without alphanumerics falls back
  // to "doc_". The suffix is the same in every case because the passage is always "abc".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "doc_"}, {"--!", "doc_"}, {"The Book", "the_book_"}, {"myFile.v2", "my_file_v_2_"},
  };
  for (const auto& [source, prefix] : cases) {
    const ParsedDoc d = parse_plain_text("abc", source);
    ASSERT_EQ(d.atfs.size(), 1u);
    EXPECT_EQ(d.atfs[0].id, prefix + "0541574b") << "source: " << source;
  }
}

TEST(PlainText, SamePassageTwiceGivesTwoRecordsOneText) {
  // Equal passages get equal ids. parse_plain_text keeps both records, while texts holds the
  // single key once.
  const ParsedDoc d = parse_plain_text("Same here.\n\nSame here.", "doc");
  ASSERT_EQ(d.atfs.size(), 2u);
  EXPECT_EQ(d.atfs[0].id, d.atfs[1].id);
  EXPECT_EQ(d.texts.size(), 1u);
}

TEST(PlainText, NothingFromTextWithoutSentences) {
  // Input with no alphanumeric sentence makes no record at all, rather than empty passages.
  for (const std::string text : {"", "--- ***", "\n\n\n", "!?."}) {
    const ParsedDoc d = parse_plain_text(text, "doc");
    EXPECT_TRUE(d.atfs.empty()) << text;
    EXPECT_TRUE(d.texts.empty()) << text;
  }
}

// ---- Entity-tag format ------------------------------------------------------------------------

TEST(EntityTags, TextsTable) {
  // A tag's paragraph, with each tag replaced by its name, goes to the named function once per
  // tag: "(Function a) and (Function a)" stores it twice. Untagged paragraphs join the latest
  // block, and paragraphs before any tag are dropped. A later block tag replaces an earlier one
  // ("A B later"). Only capitalised kinds with ASCII names match, separated by ASCII white space
  // such as tab or newline but not U+00A0.
  const std::string base =
      "(Block Payments) The payment block.\n\n(Function charge_card) uses (Data card_ref) to charge.\n\n"
      "Retries are capped.";
  const std::vector<std::pair<std::string, TextMap>> cases = {
      {base,
       {{"Payments", "Payments The payment block. Retries are capped."},
        {"charge_card", "charge card uses card ref to charge."}}},
      {base + "\n\n",
       {{"Payments", "Payments The payment block. Retries are capped. "},
        {"charge_card", "charge card uses card ref to charge."}}},
      {"No tags at first.\n\n(Component C) here", {{"C", "C here"}}},
      {"(Function a) and (Function a)", {{"a", "a and a a and a"}}},
      {"(Function a) in (Block B)\n\nlater", {{"a", "a in B"}, {"B", "later"}}},
      {"(Block A) (Block B)\n\nlater", {{"B", "A B later"}}},
      {"(Component C)\n\n(Block B)\n\nx\n\n(Component D)\n\ny", {{"C", "C"}, {"B", "B x D y"}}},
      {"(function a) text", {}},
      {"(Function café)", {}},
      {"(Function\ta) t\n\n(Function\na) u", {{"a", "a t a u"}}},
      {"(Function\u00A0a)", {}},
      {"plain text only", {}},
  };
  for (const auto& [text, want] : cases) {
    const ParsedDoc d = parse_entity_tags(text);
    EXPECT_EQ(d.texts, want) << "text: " << text << "\n" << show(d);
    EXPECT_TRUE(d.links.empty());
  }
}

TEST(EntityTags, RecordsComeFromTheTopologyParser) {
  const ParsedDoc d = parse_entity_tags("(Function\u00A0a) x");
  EXPECT_EQ(ids(d), (Strings{"a"}));  // a record, but no text: the ASCII pattern sees no tag
  EXPECT_TRUE(d.texts.empty());
}

TEST(EntityTags, ExpansionPastTheBoundIsRefusedBeforeTheTextsAreBuilt) {
  auto repeated = [](std::string_view piece, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  // n tags of one function in one paragraph serve its ~2n bytes n times: 2n^2 bytes from 13n.
  struct Case {
    std::string text;
    Format format;
    bool refused;
  };
  // n copies of "(Function f) " take 13n bytes, against the limit 16 × size + 1048576. For n = 600
  // the limit is 124800 + 1048576 = 1173376, above 2 × 600² = 720000, so it is accepted. For n =
  // 1000 the limit is 1256576, below 2000000, so it is refused. Auto is refused like EntityTags;
  // Text is not.
  const std::vector<Case> cases = {
      {repeated("(Function f) ", 8000), Format::EntityTags, true},
      {repeated("(Function f) ", 8000), Format::Auto, true},
      {repeated("(Function f) ", 1000), Format::EntityTags, true},
      {repeated("(Function f) ", 600), Format::EntityTags, false},
      // A real document's shape: many paragraphs, each naming a few functions.
      {[] {
         std::string s;
         for (int i = 0; i < 5000; ++i) {
           s += "(Function f" + std::to_string(i) + ") calls (Function g" + std::to_string(i) +
                ") and (Function h) when the queue is full.\n\n";
         }
         return s;
       }(),
       Format::EntityTags, false},
      // One paragraph naming many different functions serves all of itself to each of them.
      {[] {
         std::string s;
         for (int i = 0; i < 20000; ++i) s += "(Function f" + std::to_string(i) + ") ";
         return s;
       }(),
       Format::EntityTags, true},
      // The same tags as prose passages (format "text") are not expanded at all.
      {repeated("(Function f) ", 8000), Format::Text, false},
  };
  for (const Case& c : cases) {
    // read_document is the checked entry point: a refusal is an InvalidInput error naming the
    // limit, and an accepted input must equal parse_document's result.
    const Result<ParsedDoc> got = read_document({c.text, c.format, "doc"});
    ASSERT_EQ(!got.ok(), c.refused) << c.text.size() << " bytes as " << format_name(c.format);
    if (c.refused) {
      EXPECT_EQ(got.error().kind(), CoreError::Kind::InvalidInput);
      EXPECT_EQ(got.error().display(),
                "invalid input: entity tags would expand the document's texts past " +
                    std::to_string(entity_tag_text_limit(c.text.size())) +
                    " bytes (16 times the document's size plus 1048576 bytes)");
    } else {
      EXPECT_EQ(*got, parse_document(c.text, c.format, "doc"));  // the checked reading changes nothing
    }
  }
  // The limit is 16 × size + 1048576: 1000 bytes give 16000 + 1048576 = 1064576. The largest size
  // saturates at the uint64 maximum instead of wrapping.
  EXPECT_EQ(entity_tag_text_limit(0), 1048576u);
  EXPECT_EQ(entity_tag_text_limit(1000), 1064576u);
  EXPECT_EQ(entity_tag_text_limit(std::size_t(-1)), std::uint64_t(-1));  // saturates
}

// ---- parse_document ---------------------------------------------------------------------------

TEST(ParseDocument, EmptyAndPunctuationGiveNothing) {
  // Each format returns a fully empty ParsedDoc, with no records, links or texts, for text without
  // alphanumeric characters.
  for (Format f : {Format::Auto, Format::Atf, Format::EntityTags, Format::Text}) {
    for (const std::string text : {"", "  -- !! \n\n ** ", "\n"}) {
      const ParsedDoc d = parse_document(text, f, "doc");
      EXPECT_TRUE(d.atfs.empty() && d.links.empty() && d.texts.empty())
          << format_name(f) << " «" << text << "»\n" << show(d);
    }
  }
}

TEST(ParseDocument, HelloWorldReachesPassagesInEveryFormat) {
  // Text with no heading or tag falls back to plain-text passages in every format, with the same
  // ids and texts.
  const ParsedDoc want = parse_plain_text("Hello world.", "doc");
  ASSERT_EQ(want.atfs.size(), 1u);
  for (Format f : {Format::Auto, Format::Atf, Format::EntityTags, Format::Text}) {
    EXPECT_EQ(parse_document("Hello world.", f, "doc"), want) << format_name(f);
  }
}

TEST(ParseDocument, AutoOnlyHeadingFallsBackToWholeText) {
  // A lone heading without "[ID:" is not kept as a heading with nothing after it; the whole text,
  // '#' included, becomes one passage.
  const ParsedDoc d = parse_document("# Title", Format::Auto, "doc");
  EXPECT_EQ(d, parse_plain_text("# Title", "doc"));
  ASSERT_EQ(d.atfs.size(), 1u);
  EXPECT_EQ(d.texts.begin()->second, "# Title");
}

struct AutoCase {
  std::string name;
  std::string text;
  Strings passages;  // texts of the passage records, in record order
};

TEST(ParseDocument, AutoHeadingPaths) {
  // A paragraph of heading lines only becomes a pending path, its markers removed and its parts
  // joined with " / ". The path is prefixed with ": " to the next prose paragraph only, and a
  // newer heading paragraph replaces it. "#" gives an empty part, leaving "/ B" after trimming. A
  // paragraph that mixes heading and prose lines is prose and is trimmed.
  const std::vector<AutoCase> cases = {
      {"two-line heading paragraph", "# Intro\n## Setup\n\nInstall it.", {"Intro / Setup: Install it."}},
      {"second heading paragraph replaces the first", "# A\n\n# B\n\nBody.", {"B: Body."}},
      {"path used once", "# A\n\nOne.\n\nTwo.", {"A: One.", "Two."}},
      {"mixed paragraph with pending path is prefixed and trimmed", "# A\n\n  # x\ntext.  ", {"A: # x\ntext."}},
      {"mixed paragraph without path is ordinary prose", "  # x\ntext.", {"# x\ntext."}},
      {"only-'#' heading line gives an empty element", "#\n## B\n\nBody.", {"/ B: Body."}},
      {"three line feeds", "One.\n\n\nTwo.", {"One.", "Two."}},
  };
  for (const auto& c : cases) {
    const ParsedDoc d = parse_document(c.text, Format::Auto, "doc");
    Strings got;
    for (const auto& a : d.atfs) {
      // Each record here must be a passage, with action "Passage".
      EXPECT_EQ(a.action, "Passage") << c.name;
      got.push_back(d.texts.at(a.id));
    }
    EXPECT_EQ(got, c.passages) << c.name << "\n" << show(d);
  }
}

TEST(ParseDocument, AutoSections) {
  // Prose after a record stays in its section; a heading without "[ID:" returns to plain text.
  const ParsedDoc d = parse_document(
      "Intro prose here.\n\n   # Module [ID: M1]\n**Action:** Run\nStill module text.\n\n# Notes\n\nAfter notes.",
      Format::Auto, "doc");
  // The ATF record comes first in atfs. Its text takes the plain line "Still module text." up to
  // the blank line, and the indented heading with "[ID:" is still recognised.
  ASSERT_GE(d.atfs.size(), 3u) << show(d);
  EXPECT_EQ(d.atfs[0].id, "M1");
  EXPECT_EQ(d.texts.at("M1"), "Run Still module text.");
  Strings passages;
  for (std::size_t i = 1; i < d.atfs.size(); ++i) passages.push_back(d.texts.at(d.atfs[i].id));
  EXPECT_EQ(passages, (Strings{"Intro prose here.", "Notes: After notes."}));
}

TEST(ParseDocument, AutoEntityParagraphsAndOrder) {
  // Records come in the order ATF records, entity records, passages, whatever their place in the
  // text. The entity record gets its Data tags as data connections.
  const ParsedDoc d = parse_document(
      "Some prose first.\n\n(Function pay) moves (Data money).\n\n# Rec [ID: R]\n**Action:** act",
      Format::Auto, "doc");
  ASSERT_EQ(d.atfs.size(), 3u) << show(d);
  EXPECT_EQ(d.atfs[0].id, "R");
  EXPECT_EQ(d.atfs[1].id, "pay");
  EXPECT_EQ(d.atfs[1].data_connections, (Strings{"money"}));
  EXPECT_EQ(d.atfs[2].action, "Passage");
  EXPECT_EQ(d.texts.at("pay"), "pay moves money.");
  EXPECT_EQ(d.texts.at(d.atfs[2].id), "Some prose first.");
}

TEST(ParseDocument, AutoAtfAndEntityRecordOfSameIdMerge) {
  // The ATF and entity records of F merge into one. The ATF action is kept, the input "card" is
  // already among its data connections, data is the sorted union, and access becomes "r1,r2". The
  // text is the entity paragraph's, which replaces the ATF one.
  const ParsedDoc d = parse_document(
      "# Charge [ID: F]\n**Action:** Charge\n**Input:** card\n**Data:** z\n**Access:** r2\n\n"
      "# Other\n\n(Function F) uses (Data a) and (Data z) via (Access r1) (Event e1).",
      Format::Auto, "doc");
  ASSERT_EQ(d.atfs.size(), 1u) << show(d);
  EXPECT_EQ(d.atfs[0], (Atf{"F", "Charge", "card", "", {"a", "card", "z"}, "r1,r2", "e1"}));
  EXPECT_EQ(d.texts.at("F"), "F uses a and z via r1 e1.");
}

TEST(ParseDocument, MergeOfEqualIds) {
  // The first record's non-empty fields are kept and its empty ones filled from the later record
  // ("l2", "e1"). Data is united and sorted. Access items are split on ',', trimmed, de-duplicated
  // and sorted: "r2,r1" with "r1, r3" gives "r1,r2,r3".
  ParsedDoc two;
  two.atfs = {Atf{"F", "act1", "in1", "", {"x", "z"}, "r2,r1", ""},
              Atf{"F", "act2", "in2", "l2", {"y", "x"}, "r1, r3", "e1"}};
  EXPECT_EQ(merge_equal_ids(two.atfs),
            (std::vector<Atf>{Atf{"F", "act1", "in1", "l2", {"x", "y", "z"}, "r1,r2,r3", "e1"}}));

  // Three records merge pairwise in order into the first; other ids keep their place.
  std::vector<Atf> three = {Atf{"A", "a", "", "", {"b"}, " q ,p,", ""},
                            Atf{"G", "g", "", "", {}, "", ""},
                            Atf{"A", "a2", "", "first", {"a"}, "", "e2"},
                            Atf{"A", "a3", "", "second", {"bb", "b"}, "p", "e1,,e2"}};
  // Access " q ,p," with "p" gives "p,q", empty items dropped, and events "e2" with "e1,,e2" give
  // "e1,e2". Logic takes "first", the first non-empty later value.
  EXPECT_EQ(merge_equal_ids(three), (std::vector<Atf>{Atf{"A", "a", "", "first", {"a", "b", "bb"}, "p,q", "e1,e2"},
                                                      Atf{"G", "g", "", "", {}, "", ""}}));

  // A record seen once is not normalised.
  std::vector<Atf> once = {Atf{"S", "s", "", "", {"z", "a", "z"}, "b , a", ""}};
  // The single record keeps its unsorted duplicate data and spaced access exactly.
  EXPECT_EQ(merge_equal_ids(once), once);
}

TEST(ParseDocument, EqualIdsMergeInEveryFormat) {
  // In Atf format the two F headings merge: action defaults to the id "F" and data becomes {"w",
  // "x"}.
  const ParsedDoc atf = parse_document("# [ID: F]\n**Data:** x\n# [ID: F]\n**Data:** w\n**Logic:** l",
                                       Format::Atf, "doc");
  EXPECT_EQ(atf.atfs, (std::vector<Atf>{Atf{"F", "F", "", "l", {"w", "x"}, "", ""}}));

  // Both paragraphs of block P merge into one entity record with action "Dynamic Parse". The Data
  // tag in the untagged second paragraph is attached to P.
  const ParsedDoc tags = parse_document("(Block P) first\n\nsecond (Data d)", Format::EntityTags, "doc");
  EXPECT_EQ(tags.atfs, (std::vector<Atf>{Atf{"P", "Dynamic Parse", "", "", {"d"}, "", ""}}));

  // The two equal passages, which share one id, merge into a single record.
  const ParsedDoc text = parse_document("Same.\n\nSame.", Format::Text, "doc");
  EXPECT_EQ(text.atfs.size(), 1u);
}

TEST(ParsedDocMerge, AppendsAndLaterTextWins) {
  // merge appends the other document's records and links after its own. For a text key present in
  // both, the other's value replaces the old one; keys found only in one side stay.
  ParsedDoc a;
  a.atfs = {Atf{"A", "", "", "", {}, "", ""}};
  a.links = {{"A", "B"}};
  a.texts = {{"A", "old"}, {"K", "keep"}};
  ParsedDoc b;
  b.atfs = {Atf{"B", "", "", "", {}, "", ""}};
  b.links = {{"B", "A"}};
  b.texts = {{"A", "new"}};
  a.merge(std::move(b));
  EXPECT_EQ(ids(a), (Strings{"A", "B"}));
  EXPECT_EQ(a.links, (std::vector<Link>{{"A", "B"}, {"B", "A"}}));
  EXPECT_EQ(a.texts, (TextMap{{"A", "new"}, {"K", "keep"}}));
}

TEST(ParseDocument, MalformedUtf8NeverOverruns) {
  // Malformed UTF-8 in the heading id, tags, sentences and source name. The test passes when every
  // call returns.
  const std::vector<std::string> cases = {
      "# T [ID: \xFF]\n**Action:** \xC3"s,
      "(Function a) \xE2\x80\n\n\xF0\x9F"s,
      "Sentence \xED\xA0\x80 one. Two\xC0."s,
  };
  for (const auto& s : cases) {
    for (Format f : {Format::Auto, Format::Atf, Format::EntityTags, Format::Text}) {
      (void)parse_document(s, f, "src\xFF"s);
    }
  }
}

// Many threads parse at once (the first of them compiling the shared tag patterns) and each gets
// exactly the single-threaded result.
TEST(ParseDocument, ConcurrentCallsAgreeWithSequential) {
  const std::vector<std::string> docs = {
      "(Block B) intro\n\n(Function f) uses (Data d).\n\nMore.",
      "# M [ID: M]\n**Action:** run\n\nProse here. (Function g) too.",
      "Just prose. Several sentences! Really?",
  };
  // Each thread writes only to its own vector. Fifty rounds over three documents make r[i] the
  // result for docs[i % 3].
  std::vector<std::vector<ParsedDoc>> results(8);
  std::vector<std::thread> threads;
  for (auto& r : results) {
    threads.emplace_back([&docs, &r] {
      for (int rep = 0; rep < 50; ++rep) {
        for (const auto& d : docs) r.push_back(parse_document(d, Format::Auto, "doc"));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    // Each result is compared with a sequential parse run after all threads have joined.
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], parse_document(docs[i % docs.size()], Format::Auto, "doc"));
  }
}

// Random documents from format fragments: ids stay unique after the per-document merge, and a
// non-"text" format with an alphanumeric character never yields an empty result.
TEST(ParseDocument, RandomDocumentsKeepUniqueIds) {
  const std::vector<std::string> fragments = {
      "# ", "## ", "[ID: ", "]", "`", "F1", "F2", "x y", "**", ":**", "Action", "Data", "Access",
      "Links", ", ", "; ", "|", "\n", "\n\n", "\r\n", "(Function f)", "(Block B)", "(Data d)",
      "(Component C)", "(Access a)", "(Event e)", ". ", "Hello", "日本", "\xC3", "-", " ", "\u00A0"};
  std::uint32_t seed = 777;
  // A linear congruential step from a fixed seed, with the low 8 bits dropped, so all 1500
  // documents are the same on each run.
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 1500; ++round) {
    std::string doc;
    // Each document holds up to 39 fragments, and may hold none.
    const std::uint32_t len = next() % 40;
    for (std::uint32_t i = 0; i < len; ++i) doc += fragments[next() % fragments.size()];
    for (Format f : {Format::Auto, Format::Atf, Format::EntityTags, Format::Text}) {
      const ParsedDoc d = parse_document(doc, f, "doc");
      Strings seen = ids(d);
      // Sorting puts duplicates next to each other, so adjacent_find catches any repeated id.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << format_name(f) << ": " << doc;
      for (const auto& a : d.atfs) EXPECT_FALSE(a.id.empty()) << format_name(f) << ": " << doc;
      // When a non-Text format yields no record from alphanumeric text, the result must be exactly
      // the plain-text parse.
      if (f != Format::Text && has_alphanumeric(doc) && d.atfs.empty()) {
        EXPECT_EQ(d, parse_plain_text(doc, "doc")) << format_name(f) << ": " << doc;
      }
    }
  }
}

}  // namespace
}  // namespace selvarin::ingest
