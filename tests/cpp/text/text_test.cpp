#include "text/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace selvarin::text {
namespace {

using namespace std::string_literals;

using Strings = std::vector<std::string>;

std::string join(const Strings& v) {
  std::string s;
  for (const auto& t : v) s += "[" + t + "]";
  return s;
}

struct TokenizeCase {
  std::string text;
  Strings tokens;
};

TEST(Tokenize, Table) {
  const std::vector<TokenizeCase> cases = {
      {"getJSONResponse", {"get", "json", "response"}},
      {"XMLParser", {"xml", "parser"}},
      {"iPhone 15 Pro", {"i", "phone", "15", "pro"}},
      {"mp3player", {"mp", "3", "player"}},
      {"b2.0-rc1", {"b", "2", "0", "rc", "1"}},
      {"3.14", {"3", "14"}},
      {"über_cool", {"über", "cool"}},
      {"ΣΟΦΟΣ", {"σοφος"}},
      {"x\u0663", {"x\u0663"}},
      {"日本語テキスト", {"日本", "本語", "語テ", "テキ", "キス", "スト"}},
      {"東京Tower", {"東京", "tower"}},
      {"a 日 b", {"a", "日", "b"}},
      {"", {}},
      {"   \t\n ", {}},
      // Thai digits are ideographic, so they join the run instead of a word.
      {"ab\u0E51\u0E52cd", {"ab", "\u0E51\u0E52", "cd"}},
      // An ideograph run ends at a space and a word ends at an ideograph.
      {"日本 語", {"日本", "語"}},
      {"ABC", {"abc"}},
      // The lower-case letter after a capital run may be the text's last character.
      {"IDs", {"i", "ds"}},
      {"ÀÉs", {"à", "és"}},
      {"HTTPServer2Go", {"http", "server", "2", "go"}},
      {"ÉCOLEÉté", {"école", "été"}},  // the last capital of a run starts a word before a lower
      {"foo_bar-baz", {"foo", "bar", "baz"}},
      {"İstanbul", {"i̇stanbul"}},  // full lower-casing: U+0130 → i + combining dot
      {"a\u00A0b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenize(c.text), c.tokens) << "text: " << c.text << " got " << join(tokenize(c.text));
  }
}

TEST(Tokenize, FinalSigmaEndsWord) {
  const Strings t = tokenize("ΣΟΦΟΣ");
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].substr(t[0].size() - 2), "\u03C2");
}

TEST(Tokenize, MalformedUtf8NeverOverruns) {
  // Each case is a byte string that ends mid-sequence or holds bytes no well-formed text has.
  const std::vector<std::string> cases = {
      "ab\xC3"s,          "\xE6\x97"s,     "\xF0\x9F\x98"s,
      "x\xFFy"s,          "\xC0\xAF"s,     "\xED\xA0\x80z"s,
      "Ab\x80" "Cd"s,     "\xF4\x90\x80\x80"s,
      "\xE6\x97\xA5\xE6"s,  // an ideograph followed by a truncated one
  };
  for (const auto& s : cases) {
    // Whatever is cut out of the input stays inside it; what is produced is well-formed.
    for (const auto& t : tokenize(s)) EXPECT_TRUE(!t.empty() && is_valid_utf8(t)) << "token of: " << s;
    for (const auto& piece : split_sentences(s)) EXPECT_NE(s.find(piece), std::string::npos) << s;
    const std::string framed = "#" + s + "#";
    for (const auto& g : char_trigrams(s)) EXPECT_NE(framed.find(g), std::string::npos) << s;
    const std::string_view trimmed = trim_white_space(s);
    EXPECT_TRUE(trimmed.data() >= s.data() && trimmed.data() + trimmed.size() <= s.data() + s.size()) << s;
    EXPECT_TRUE(is_valid_utf8(to_lower_full(s))) << s;
    (void)stem(s);
    (void)capitalize_first(s);
    (void)filter_stopwords(tokenize(s));
  }
  // An invalid byte separates words like a symbol does.
  EXPECT_EQ(tokenize("x\xFFy"s), (Strings{"x", "y"}));
  EXPECT_EQ(tokenize("\xE6\x97\xA5\xE6"s), (Strings{"日"}));
}

TEST(Stem, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"organization", "organiz"}, {"relational", "relat"}, {"operations", "operat"},
      {"creation", "creat"},       {"agreements", "agre"},  {"development", "develop"},
      {"studies", "study"},        {"carried", "carry"},    {"classes", "class"},
      {"boxes", "box"},            {"watches", "watch"},    {"sizes", "siz"},
      {"running", "runn"},         {"jumped", "jump"},      {"books", "book"},
      {"house", "hous"},           {"wishes", "wish"},      {"payments", "payment"},
      // unchanged
      {"cats", "cats"},            {"axes", "axes"},        {"uses", "uses"},
      {"goes", "goes"},            {"glass", "glass"},      {"status", "status"},
      {"analysis", "analysis"},    {"ation", "ation"},      {"king", "king"},
      {"make", "make"},            {"news", "news"},        {"lens", "lens"},
      {"thus", "thus"},            {"series", "series"},    {"always", "always"},
      {"species", "species"},      {"perhaps", "perhaps"},  {"naïve", "naïve"},
      // lower-cased, then returned
      {"Series", "series"},        {"ABC", "abc"},          {"", ""},
      // an 8-byte word ending in "ments" is too short for rule 5 and loses only its "s"
      {"cements", "cement"},       {"moments", "moment"},
      // "ing" goes only from words of 7 bytes or more
      {"string", "string"},        {"during", "during"},
      // the final "e" goes only from results longer than 4 bytes
      {"nation", "nate"},        {"locations", "locat"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(stem(in), want) << "word: " << in;
}

TEST(CharTrigrams, Table) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"ab", {"#ab", "ab#"}},
      {"a", {"#a#"}},
      {"", {"##"}},
      {"aaaa", {"#aa", "aa#", "aaa"}},
      {"日本", {"#日本", "日本#"}},  // windows over code points, not bytes
  };
  for (const auto& [in, want] : cases) {
    Strings got = char_trigrams(in);
    std::sort(got.begin(), got.end());
    Strings w = want;
    std::sort(w.begin(), w.end());
    EXPECT_EQ(got, w) << "word: " << in;
  }
}

// Texts over 1 MiB are counted before they are tokenized; the tokens are those of the short path.
TEST(Tokenize, LargeTextGivesTheTokensOfItsPieces) {
  const std::string piece = "Hello w\xC3\xB6rld \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E parseHTTPRequest 42abc \xE6\x97\xA5 ";
  const Strings one = tokenize(piece);
  std::string big;
  Strings want;
  while (big.size() <= (1u << 20)) {
    big += piece;
    want.insert(want.end(), one.begin(), one.end());
  }
  EXPECT_EQ(tokenize(big), want);
}

// Long words take the path that keeps only distinct grams; both paths must agree with the plain
// definition: every window of three code points of "#" + word + "#", without repeats.
TEST(CharTrigrams, LongWordsMatchThePlainDefinition) {
  auto reference = [](const std::string& word) {
    const std::string s = "#" + word + "#";
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < s.size();) {
      starts.push_back(i);
      const unsigned char b = static_cast<unsigned char>(s[i]);
      std::size_t len = 1;
      if (b >= 0xC2 && b <= 0xDF) len = 2;
      else if (b >= 0xE0 && b <= 0xEF) len = 3;
      else if (b >= 0xF0 && b <= 0xF4) len = 4;
      // A sequence cut short or with a bad continuation counts as one byte.
      for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) len = 1;
      }
      i += len;
    }
    starts.push_back(s.size());
    Strings grams;
    for (std::size_t k = 0; k + 3 < starts.size(); ++k) grams.push_back(s.substr(starts[k], starts[k + 3] - starts[k]));
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return grams;
  };
  std::string mixed;
  std::uint32_t x = 12345;
  for (int i = 0; i < 3000; ++i) {
    x = x * 1103515245u + 12345u;
    const char* pieces[] = {"a", "b", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "\xC3", "#", "z"};
    mixed += pieces[(x >> 16) % 8];
  }
  std::string repeated;
  for (int i = 0; i < 400; ++i) repeated += "ab\xE6\x97\xA5";
  for (const std::string& word : {repeated, mixed, std::string(300, 'x'), std::string(257, 'y'), std::string(256, 'w')}) {
    Strings got = char_trigrams(word);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, reference(word)) << word.size() << " bytes";
  }
}

TEST(SplitSentences, Table) {
  const std::vector<std::pair<std::string, Strings>> cases = {
      {"Hello world. This is 1.2 ok! What?\nNext line\n\nDone。中文！",
       {"Hello world.", "This is 1.2 ok!", "What?", "Next line", "Done。", "中文！"}},
      {"... !!! ok", {"ok"}},
      {"line one\nline two", {"line one\nline two"}},
      {"a.b. c", {"a.b.", "c"}},
      {"", {}},
      {"no terminator", {"no terminator"}},
      {"crlf one.\r\ntwo", {"crlf one.", "two"}},
      {"ends with nbsp.\u00A0next", {"ends with nbsp.", "next"}},
      {"x?\ty", {"x?", "y"}},
      {"、。", {}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(split_sentences(in), want) << "text: " << in << " got " << join(split_sentences(in));
  }
}

TEST(CapitalizeFirst, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"data", "Data"}, {"ßig", "SSig"}, {"2024", "2024"}, {"", ""},
      {"élan", "Élan"}, {"ŉx", "ʼNx"},  {"Data", "Data"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(capitalize_first(in), want) << "word: " << in;
}

TEST(FilterStopwords, KeepsDigitsIdeographsAndLongTokens) {
  Strings in = {"a", "x", "7", "日", "the", "data", "é", "", "ab", "The", "ก"};
  EXPECT_EQ(filter_stopwords(in), (Strings{"7", "日", "data", "", "ab", "The", "ก"}));
}

TEST(Stopwords, TableIsLowerCaseAndComplete) {
  for (auto w : STOPWORDS) {
    EXPECT_TRUE(is_stopword(w)) << w;
    EXPECT_EQ(to_lower_full(w), std::string(w));
  }
  Strings sorted(STOPWORDS.begin(), STOPWORDS.end());
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "duplicate stop word";
  EXPECT_FALSE(is_stopword("The"));
  EXPECT_FALSE(is_stopword("thee"));
}

TEST(TrimWhiteSpace, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b \t", "a b"},
      {"\u00A0\u3000x\u2028\u205F", "x"},
      {"\u0085\u1680\u2000\u200A\u202F", ""},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not White_Space
      {"", ""},
      {"x\xC2", "x\xC2"},  // truncated sequence at the end stays
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << "text: " << in;
}

TEST(ToLowerFull, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ABC def", "abc def"},
      {"ΣΟΦΟΣ ΟΔΟΣ", "σοφος οδος"},
      {"Σ", "σ"},
      {"İ", "i̇"},
      {"ÀÉÎ", "àéî"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(to_lower_full(in), want) << "text: " << in;
}

TEST(CharacterClasses, Table) {
  struct Row {
    char32_t c;
    bool alnum, space, ideo;
  };
  const std::vector<Row> rows = {
      {U'a', true, false, false},    {U'_', false, false, false},   {0x0663, true, false, false},
      {0x00B2, true, false, false},  {0x2167, true, false, false},  {0x0E01, true, false, true},
      {0x3001, false, false, false},
      {0x3000, false, true, false},  {0x30FB, false, false, true},  {0x2FA1F, false, false, true},
      {0x2FA20, false, false, false}, {0x0085, false, true, false}, {0x180E, false, false, false},
      {0xFFFD, false, false, false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_alphanumeric(r.c), r.alnum) << std::hex << static_cast<unsigned>(r.c);
    EXPECT_EQ(is_white_space(r.c), r.space) << std::hex << static_cast<unsigned>(r.c);
    EXPECT_EQ(is_ideographic(r.c), r.ideo) << std::hex << static_cast<unsigned>(r.c);
  }
}

TEST(SplitLines, Table) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a\nb", {"a", "b"}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\r", {"a\r"}},
      {"\n\n", {"", ""}},
      {"", {}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& [in, want] : cases) {
    auto got = split_lines(in);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), want) << "text: " << in;
  }
}

TEST(SplitParagraphs, ThreeLineFeedsLeaveOneAtStart) {
  auto got = split_paragraphs("a\n\n\nb\n\n");
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), (std::vector<std::string>{"a", "\nb", ""}));
}

}  // namespace
}  // namespace selvarin::text

namespace selvarin::text {
namespace {

// Random byte strings built from fragments that stress the decoder and the class boundaries
// (truncated sequences, lone continuation bytes, ideographs, case changes, digits, white space).
TEST(RandomInput, InvariantsHoldOnArbitraryBytes) {
  const std::vector<std::string> fragments = {
      "a", "Z", "7", " ", "\n", ".", "!", "?", "_", "Σ", "ß", "日", "本", "ก", "\u0663", "\u00A0",
      "\u3002", "\xC3", "\x80", "\xE6\x97", "\xF0\x9F\x98", "\xFF", "\xED\xA0\x80", "İ", "\r", "#"};
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const std::uint32_t len = next() % 24;
    for (std::uint32_t i = 0; i < len; ++i) s += fragments[next() % fragments.size()];
    for (const auto& t : tokenize(s)) EXPECT_FALSE(t.empty()) << "input of " << s.size() << " bytes";
    for (const auto& sentence : split_sentences(s)) {
      EXPECT_EQ(trim_white_space(sentence), sentence);
      EXPECT_TRUE(contains_alphanumeric(sentence));
    }
    const std::string_view trimmed = trim_white_space(s);
    EXPECT_GE(trimmed.data(), s.data());
    EXPECT_LE(trimmed.data() + trimmed.size(), s.data() + s.size());
    EXPECT_FALSE(char_trigrams(s).empty());
    (void)stem(s);
    (void)capitalize_first(s);
    (void)to_lower_full(s);
    (void)split_lines(s);
  }
}

}  // namespace
}  // namespace selvarin::text
