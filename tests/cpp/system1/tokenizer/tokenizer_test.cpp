// Unit tests of the tokenizer: loading errors, the encoding contract (special tokens, truncation,
// padding, added-token rules, lookups), hostile inputs and concurrent use. Agreement with the
// reference package on real and trained files is tested by tests/python/test_tokenizer_diff.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "system1/tokenizer/tokenizer.h"

namespace {

using selvarin::tokenizer::Encoding;
using selvarin::tokenizer::PaddingDirection;
using selvarin::tokenizer::PaddingParams;
using selvarin::tokenizer::Tokenizer;
using selvarin::tokenizer::TruncationDirection;
using selvarin::tokenizer::TruncationParams;
using selvarin::tokenizer::TruncationStrategy;

constexpr const char* kVocab =
    R"({"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"hello":5,"world":6,"##s":7,",":8,"un":9,)"
    R"("##aff":10,"##able":11,"a":12,"b":13,"c":14,"d":15,"e":16,"ab":17,"_":18})";

constexpr const char* kAdded =
    R"([{"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":4,"content":"[MASK]","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true}])";

constexpr const char* kTemplate =
    R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},)"
    R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],"pair":[],)"
    R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},)"
    R"("[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})";

struct Parts {
  std::string normalizer = R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})";
  std::string pre_tokenizer = R"({"type":"BertPreTokenizer"})";
  std::string model = std::string(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,"vocab":)") + kVocab + "}";
  std::string post_processor = kTemplate;
  std::string added = kAdded;
  std::string truncation = "null";
  std::string padding = "null";

  std::string json() const {
    return R"({"version":"1.0","truncation":)" + truncation + R"(,"padding":)" + padding + R"(,"added_tokens":)" + added +
           R"(,"normalizer":)" + normalizer + R"(,"pre_tokenizer":)" + pre_tokenizer + R"(,"post_processor":)" +
           post_processor + R"(,"decoder":null,"model":)" + model + "}";
  }
};

Tokenizer load(const Parts& p) {
  auto t = Tokenizer::from_json_text(p.json());
  if (!t) throw std::runtime_error("load failed: " + t.error());
  return std::move(*t);
}

std::vector<std::uint32_t> ids(const Tokenizer& t, std::string_view text, bool special = true) {
  auto e = t.encode(text, special);
  if (!e) throw std::runtime_error("encode failed: " + e.error());
  return e->ids;
}

using Ids = std::vector<std::uint32_t>;

TEST(TokenizerLoad, ErrorsNameTheProblem) {
  struct Case {
    const char* name;
    std::string json;
    const char* expect;  // a part of the message
  };
  auto with = [](auto edit) {
    Parts p;
    edit(p);
    return p.json();
  };
  const std::vector<Case> cases = {
      {"not json", "{", "invalid JSON"},
      {"not an object", "[1]", "top level"},
      {"no model", R"({"normalizer":null})", "missing field `model`"},
      {"unknown normalizer", with([](Parts& p) { p.normalizer = R"({"type":"Fancy"})"; }), "unknown normalizer type `Fancy`"},
      {"unknown nested normalizer",
       with([](Parts& p) { p.normalizer = R"({"type":"Sequence","normalizers":[{"type":"NFC"},{"type":"Odd"}]})"; }),
       "unknown normalizer type `Odd`"},
      {"unknown pre-tokenizer", with([](Parts& p) { p.pre_tokenizer = R"({"type":"UnicodeScripts"})"; }),
       "unknown pre_tokenizer type `UnicodeScripts`"},
      {"unknown model", with([](Parts& p) { p.model = R"({"type":"WordLevel","vocab":{},"unk_token":"x"})"; }),
       "unknown model type `WordLevel`"},
      {"unknown post-processor", with([](Parts& p) { p.post_processor = R"({"type":"Weird"})"; }),
       "unknown post_processor type `Weird`"},
      {"template without its special token",
       with([](Parts& p) {
         p.post_processor = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"<s>","type_id":0}}],"special_tokens":{}})";
       }),
       "missing special token `<s>`"},
      {"merge of unknown tokens",
       with([](Parts& p) { p.model = R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a c"]})"; }),
       "merge token `c` is not in the vocabulary"},
      {"merge result missing",
       with([](Parts& p) { p.model = R"({"type":"BPE","vocab":{"a":0,"b":1},"merges":[["a","b"]]})"; }),
       "merged token `ab` is not in the vocabulary"},
      {"bpe dropout", with([](Parts& p) { p.model = R"({"type":"BPE","dropout":0.1,"vocab":{},"merges":[]})"; }),
       "dropout"},
      {"unigram unk id out of range",
       with([](Parts& p) { p.model = R"({"type":"Unigram","unk_id":5,"vocab":[["a",-1.0]]})"; }), "unk_id"},
      {"unigram entry shape", with([](Parts& p) { p.model = R"({"type":"Unigram","vocab":[["a"]]})"; }),
       "[piece, score]"},
      {"bad regex",
       with([](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"Regex":"(a"},"behavior":"Isolated","invert":false})"; }),
       "invalid regular expression"},
      {"bad behavior",
       with([](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"String":"a"},"behavior":"Sideways","invert":false})"; }),
       "unknown split behavior `Sideways`"},
      {"charsmap not base64", with([](Parts& p) { p.normalizer = R"({"type":"Precompiled","precompiled_charsmap":"!!"})"; }),
       "base64"},
      {"charsmap trie larger than the map",
       with([](Parts& p) { p.normalizer = R"({"type":"Precompiled","precompiled_charsmap":"/////w=="})"; }),
       "trie size"},
      {"huge fixed padding",
       with([](Parts& p) { p.padding = R"({"strategy":{"Fixed":100000000000},"direction":"Right","pad_id":0,"pad_type_id":0,"pad_token":"[PAD]"})"; }),
       "too large"},
      {"vocab id not an integer", with([](Parts& p) { p.model = R"({"type":"WordPiece","vocab":{"a":-1}})"; }),
       "32-bit unsigned"},
      {"metaspace replacement of two characters",
       with([](Parts& p) { p.pre_tokenizer = R"({"type":"Metaspace","replacement":"ab","prepend_scheme":"always","split":true})"; }),
       "single character"},
  };
  for (const Case& c : cases) {
    auto t = Tokenizer::from_json_text(c.json);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_NE(t.error().find(c.expect), std::string::npos) << c.name << ": " << t.error();
  }
}

TEST(TokenizerLoad, MissingFileIsAnError) {
  auto t = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("/nonexistent/dir/tokenizer.json"), std::string::npos) << t.error();
}

TEST(TokenizerEncode, SpecialTokensAndTypeIds) {
  Tokenizer t = load(Parts{});
  auto e = t.encode("Hello, worlds unaffable", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{2, 5, 8, 6, 7, 9, 10, 11, 3}));
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"[CLS]", "hello", ",", "world", "##s", "un", "##aff", "##able", "[SEP]"}));
  EXPECT_EQ(e->type_ids, Ids(9, 0));
  EXPECT_EQ(e->attention_mask, Ids(9, 1));
  EXPECT_EQ(ids(t, "Hello, worlds", false), (Ids{5, 8, 6, 7}));
}

TEST(TokenizerEncode, EmptyText) {
  Tokenizer t = load(Parts{});
  EXPECT_EQ(ids(t, "", true), (Ids{2, 3}));
  EXPECT_TRUE(ids(t, "", false).empty());
  EXPECT_TRUE(ids(t, " \t\n", false).empty());
}

TEST(TokenizerEncode, TemplateTypeIdAppliesWithoutSpecialTokens) {
  Parts p;
  p.post_processor = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":1}}],)"
                     R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]}}})";
  Tokenizer t = load(p);
  auto with = t.encode("hello world", true);
  auto without = t.encode("hello world", false);
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_EQ(with->type_ids, (Ids{0, 1, 1}));
  EXPECT_EQ(without->type_ids, (Ids{1, 1}));
}

TEST(TokenizerEncode, InvalidUtf8IsAnErrorNotACrash) {
  Tokenizer t = load(Parts{});
  for (std::string bad : {std::string("\xff"), std::string("ab\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xf4\x90\x80\x80"), std::string("\xc0\xaf")}) {
    auto e = t.encode(bad, true);
    EXPECT_FALSE(e.ok());
  }
}

TEST(TokenizerEncode, UnknownWordsAndLongWords) {
  Tokenizer t = load(Parts{});
  EXPECT_EQ(ids(t, "zzz hello", false), (Ids{1, 5}));
  // A word longer than max_input_chars_per_word is one unknown token even when pieces exist.
  Parts p;
  p.model = std::string(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":3,"vocab":)") + kVocab + "}";
  EXPECT_EQ(ids(load(p), "hello ab", false), (Ids{1, 17}));
  // A vocabulary without its unknown token reports an encoding error.
  p.model = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}})";
  Tokenizer no_unk = load(p);
  EXPECT_FALSE(no_unk.encode("zzz", false).ok());
  EXPECT_TRUE(no_unk.encode("a", false).ok());
}

TEST(TokenizerLookup, AddedTokensFirstThenVocabulary) {
  Parts p;
  p.added = std::string(kAdded).insert(std::string(kAdded).size() - 1,
                                       R"(,{"id":99,"content":"<extra>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false})");
  Tokenizer t = load(p);
  EXPECT_EQ(t.token_to_id("[MASK]"), 4u);
  EXPECT_EQ(t.token_to_id("##aff"), 10u);
  // A text the model does not know takes the next id after the vocabulary.
  EXPECT_EQ(t.token_to_id("<extra>"), 19u);
  EXPECT_EQ(t.id_to_token(19), "<extra>");
  EXPECT_EQ(t.token_to_id("missing"), std::nullopt);
  EXPECT_EQ(t.id_to_token(1000), std::nullopt);
  EXPECT_EQ(ids(t, "a<extra>b", false), (Ids{12, 19, 13}));
}

TEST(TokenizerAddedTokens, MatchingRules) {
  auto added = [](const char* extra) {
    std::string a = kAdded;
    return a.insert(a.size() - 1, std::string(",") + extra);
  };
  struct Case {
    const char* name;
    const char* token;
    const char* text;
    Ids want;
  };
  const std::vector<Case> cases = {
      // "ab" as one word only where no word character touches it.
      {"single word alone", R"({"id":0,"content":"ab","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false})",
       "c ab d", {14, 17, 15}},
      {"single word inside a word", R"({"id":0,"content":"ab","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false})",
       "cab", {1}},
      {"single word next to underscore",
       R"({"id":0,"content":"ab","single_word":true,"lstrip":false,"rstrip":false,"normalized":false,"special":false})", "_ab",
       {1}},
      // Leftmost-longest: "[MASK]" wins over a shorter token at the same start.
      {"longest", R"({"id":0,"content":"[MA","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false})",
       "a[MASK]", {12, 4}},
      // A normalised token matches the normalised text (lower-cased here); its text is not in the
      // model's vocabulary, so it takes the first id after it.
      {"normalized content", R"({"id":0,"content":"HeLLo","single_word":false,"lstrip":false,"rstrip":false,"normalized":true,"special":false})",
       "xHELLOy", {1, 19, 1}},
  };
  for (const Case& c : cases) {
    Parts p;
    p.pre_tokenizer = R"({"type":"WhitespaceSplit"})";
    p.added = added(c.token);
    Tokenizer t = load(p);
    EXPECT_EQ(ids(t, c.text, false), c.want) << c.name;
  }
  // [MASK] strips white space on its left only.
  Tokenizer t = load(Parts{});
  auto e = t.encode("a  [MASK]  b", false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{12, 4, 13}));
  // Special tokens are recognised in the text even when special tokens are not added.
  EXPECT_EQ(ids(t, "[CLS]hello[SEP]", false), (Ids{2, 5, 3}));
}

TEST(TokenizerTruncation, CountsSpecialTokensAndKeepsTheStart) {
  Tokenizer t = load(Parts{});
  const std::string text = "a b c d e";
  struct Case {
    std::size_t max;
    TruncationDirection dir;
    bool special;
    Ids want;
  };
  const std::vector<Case> cases = {
      {4, TruncationDirection::Right, true, {2, 12, 13, 3}},
      {4, TruncationDirection::Left, true, {2, 15, 16, 3}},
      {3, TruncationDirection::Right, false, {12, 13, 14}},
      {2, TruncationDirection::Right, true, {2, 3}},
      {100, TruncationDirection::Right, true, {2, 12, 13, 14, 15, 16, 3}},
      // Below the special-token count the text stays whole, as the reference does.
      {1, TruncationDirection::Right, true, {2, 12, 13, 14, 15, 16, 3}},
      {0, TruncationDirection::Right, false, {}},
  };
  for (const Case& c : cases) {
    TruncationParams p;
    p.max_length = c.max;
    p.direction = c.dir;
    t.set_truncation(p);
    EXPECT_EQ(ids(t, text, c.special), c.want) << "max " << c.max << " special " << c.special;
  }
  t.set_truncation(4);
  EXPECT_EQ(t.truncation()->stride, 0u);
  EXPECT_EQ(t.truncation()->strategy, TruncationStrategy::LongestFirst);
  EXPECT_EQ(t.truncation()->direction, TruncationDirection::Right);
  t.no_truncation();
  EXPECT_EQ(ids(t, text, false).size(), 5u);

  TruncationParams second;
  second.max_length = 3;
  second.strategy = TruncationStrategy::OnlySecond;
  t.set_truncation(second);
  EXPECT_FALSE(t.encode(text, true).ok());
  EXPECT_TRUE(t.encode("a", true).ok());
}

TEST(TokenizerPadding, FromTheFileAndSwitchedOff) {
  Parts p;
  p.padding = R"({"strategy":{"Fixed":6},"direction":"Right","pad_to_multiple_of":null,"pad_id":0,"pad_type_id":1,"pad_token":"[PAD]"})";
  p.truncation = R"({"direction":"Right","max_length":5,"strategy":"LongestFirst","stride":0})";
  Tokenizer t = load(p);
  auto e = t.encode("a b c d e f", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{2, 12, 13, 14, 3, 0}));
  EXPECT_EQ(e->type_ids, (Ids{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(e->attention_mask, (Ids{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(e->tokens.back(), "[PAD]");
  // An empty text is padded too, the specials counting as tokens.
  EXPECT_EQ(ids(t, "", false), (Ids{0, 0, 0, 0, 0, 0}));

  PaddingParams left;
  left.direction = PaddingDirection::Left;
  left.pad_to_multiple_of = 4;
  left.pad_id = 9;
  t.set_padding(left);
  EXPECT_EQ(ids(t, "a b", true), (Ids{2, 12, 13, 3}));
  EXPECT_EQ(ids(t, "a", true), (Ids{9, 2, 12, 3}));
  t.no_padding();
  t.no_truncation();
  EXPECT_EQ(ids(t, "a", true), (Ids{2, 12, 3}));
}

TEST(TokenizerHostile, RandomCharsmapsNeverReadOutOfBounds) {
  // A charsmap whose trie claims the whole map: every byte pattern must be looked up safely.
  std::mt19937 rng(7);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int loaded = 0;
  for (int round = 0; round < 200; ++round) {
    std::string raw(4 + 4 * (1 + rng() % 64) + rng() % 16, '\0');
    for (char& ch : raw) ch = static_cast<char>(rng());
    const std::uint32_t trie = 4 * (1 + rng() % ((raw.size() - 4) / 4));
    for (int k = 0; k < 4; ++k) raw[k] = static_cast<char>((trie >> (8 * k)) & 0xFF);
    std::string enc;
    for (std::size_t i = 0; i + 2 < raw.size(); i += 3) {
      std::uint32_t v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                        static_cast<unsigned char>(raw[i + 2]);
      for (int s = 18; s >= 0; s -= 6) enc.push_back(b64[(v >> s) & 63]);
    }
    Parts p;
    p.normalizer = R"({"type":"Precompiled","precompiled_charsmap":")" + enc + R"("})";
    auto t = Tokenizer::from_json_text(p.json());
    if (!t) continue;  // replacement strings that are not UTF-8 are refused at load
    ++loaded;
    for (const char* text : {"hello world", "\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", "\x01\x02\x03 ab"}) {
      auto e = t->encode(text, true);
      EXPECT_TRUE(e.ok());
    }
  }
  EXPECT_GT(loaded, 0);
}

TEST(TokenizerHostile, DeepSequencesAreBoundedByTheJsonDepth) {
  std::string pre = R"({"type":"WhitespaceSplit"})";
  for (int i = 0; i < 200; ++i) pre = R"({"type":"Sequence","pretokenizers":[)" + pre + "]}";
  Parts p;
  p.pre_tokenizer = pre;
  auto t = Tokenizer::from_json_text(p.json());
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("invalid JSON"), std::string::npos) << t.error();
}

TEST(TokenizerConcurrency, EncodeFromManyThreadsAgrees) {
  Parts p;
  p.normalizer = R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"StripAccents"},{"type":"Lowercase"},)"
                 R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "}]})";
  p.pre_tokenizer = R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"\\p{P}"},"behavior":"Isolated","invert":false},{"type":"WhitespaceSplit"}]})";
  Tokenizer t = load(p);
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back("Héllo, wörld " + std::to_string(i) + " unaffable [MASK] ab c");
  std::vector<std::vector<Ids>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < results.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int rep = 0; rep < 20; ++rep) {
        for (const std::string& s : texts) {
          auto e = t.encode(s, true);
          if (rep == 0) results[k].push_back(e.ok() ? e->ids : Ids{});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t k = 1; k < results.size(); ++k) EXPECT_EQ(results[k], results[0]);
  EXPECT_EQ(results[0][0].front(), 2u);
}

}  // namespace
