// Unit tests of the tokenizer: loading errors, the encoding contract (special tokens, truncation,
// padding, added-token rules, lookups), hostile inputs and concurrent use. Agreement with the
// reference package on real and trained files is tested by tests/python/test_tokenizer_diff.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/allocation_meter.h"
#include "system1/tokenizer/tokenizer.h"

namespace {

using selvarin::tokenizer::Encoding;
using selvarin::tokenizer::PaddingDirection;
using selvarin::tokenizer::PaddingParams;
using selvarin::tokenizer::Result;
using selvarin::tokenizer::Tokenizer;
using selvarin::tokenizer::TruncationDirection;
using selvarin::tokenizer::TruncationParams;
using selvarin::tokenizer::TruncationStrategy;

// Shared WordPiece vocabulary with ids 0 to 18 and no gaps, so the first id after it is 19. Tests
// that add a token whose text is not listed here expect it to come back as 19. Entries such as
// "##s", "##aff" and "##able" let words split into continuation pieces, as in worlds -> world ##s.
constexpr const char* kVocab =
    R"({"[PAD]":0,"[UNK]":1,"[CLS]":2,"[SEP]":3,"[MASK]":4,"hello":5,"world":6,"##s":7,",":8,"un":9,)"
    R"("##aff":10,"##able":11,"a":12,"b":13,"c":14,"d":15,"e":16,"ab":17,"_":18})";

// Added-token list whose ids 0 to 4 repeat the vocabulary's first five entries. All five are
// special and none is normalised. Only [MASK] has lstrip set, which is why "a  [MASK]  b" later
// encodes to 12, 4, 13. Tests append extra entries by inserting text just before the closing
// bracket.
constexpr const char* kAdded =
    R"([{"id":0,"content":"[PAD]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":1,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":2,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":3,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
    R"({"id":4,"content":"[MASK]","single_word":false,"lstrip":true,"rstrip":false,"normalized":false,"special":true}])";

// BERT-style template for a single text: [CLS], the text, then [SEP], all with type id 0. The pair
// template is empty. Every special token it names appears in special_tokens, since a template that
// names a missing one fails to load.
constexpr const char* kTemplate =
    R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},)"
    R"({"Sequence":{"id":"A","type_id":0}},{"SpecialToken":{"id":"[SEP]","type_id":0}}],"pair":[],)"
    R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},)"
    R"("[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})";

// Each member holds the raw JSON text of one section of a tokenizer file. A test changes one
// member and calls json(), so each case differs from a working file in one place only. The
// defaults make a lower-casing BERT pipeline: BertNormalizer, BertPreTokenizer, WordPiece with the
// "##" prefix, the template above, and no truncation or padding.
struct Parts {
  std::string normalizer = R"({"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,"strip_accents":null,"lowercase":true})";
  std::string pre_tokenizer = R"({"type":"BertPreTokenizer"})";
  std::string model = std::string(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":100,"vocab":)") + kVocab + "}";
  std::string post_processor = kTemplate;
  std::string added = kAdded;
  std::string truncation = "null";
  std::string padding = "null";

  // Joins the members into one object with string concatenation and no checking. A member that is
  // not valid JSON, or a JSON value of the wrong kind, reaches the loader as written, and the
  // error tests rely on that. The version is fixed at "1.0" and the decoder at null.
  std::string json() const {
    return R"({"version":"1.0","truncation":)" + truncation + R"(,"padding":)" + padding + R"(,"added_tokens":)" + added +
           R"(,"normalizer":)" + normalizer + R"(,"pre_tokenizer":)" + pre_tokenizer + R"(,"post_processor":)" +
           post_processor + R"(,"decoder":null,"model":)" + model + "}";
  }
};

// Throws on a load failure instead of returning the Result, so a test that expects a working
// tokenizer stops with the loader's message. gtest reports an escaped exception as a test failure.
// The tokenizer is moved out of the Result.
Tokenizer load(const Parts& p) {
  auto t = Tokenizer::from_json_text(p.json());
  if (!t) throw std::runtime_error("load failed: " + t.error());
  return std::move(*t);
}

// Encodes and returns only the ids, throwing with the encoder's message on failure. By default
// special tokens are added, the same as passing true.
std::vector<std::uint32_t> ids(const Tokenizer& t, std::string_view text, bool special = true) {
  auto e = t.encode(text, special);
  if (!e) throw std::runtime_error("encode failed: " + e.error());
  return e->ids;
}

using Ids = std::vector<std::uint32_t>;

// For each row the load must fail, and the message must contain the row's fragment, so the error
// names the faulty type, field or token rather than failing in general.
TEST(TokenizerLoad, ErrorsNameTheProblem) {
  struct Case {
    const char* name;
    std::string json;
    const char* expect;  // a part of the message
  };
  // Generic lambda: starts from the default Parts, applies one edit and returns the whole JSON
  // text, so each row below changes a single section of a file that would otherwise load.
  auto with = [](auto edit) {
    Parts p;
    edit(p);
    return p.json();
  };
  // Rows cover syntax errors, unknown type names (including one nested inside a Sequence),
  // unresolved template tokens, BPE merges naming tokens outside the vocabulary, unsupported
  // dropout, out-of-range Unigram ids, regular expressions that do not compile, bad base64,
  // padding lengths that are too large and malformed Metaspace replacements.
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
         // The template names "<s>" while special_tokens is empty, so resolving the template's
         // special token fails at load time instead of during encoding.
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
  // ASSERT_FALSE ends the test at the first row that loads, because reading error() from a
  // successful Result is not meaningful.
  for (const Case& c : cases) {
    auto t = Tokenizer::from_json_text(c.json);
    ASSERT_FALSE(t.ok()) << c.name;
    EXPECT_NE(t.error().find(c.expect), std::string::npos) << c.name << ": " << t.error();
  }
}

// Malformed descriptions, one fault per row: wrong JSON types, missing sections, ids that are
// negative or do not fit in 32 bits, empty vocabularies and bad regular expressions. Each must fail
// the load with a message naming the fault; none may throw or crash.
TEST(TokenizerLoad, MalformedFilesFailWithAClearMessage) {
  // The edit is a std::function because the rows' lambdas have different types, and some capture
  // wp by reference.
  struct Case {
    const char* name;
    std::function<void(Parts&)> edit;
    const char* expect;  // a part of the message
  };
  // Start of a WordPiece model up to its vocab value; rows append a vocabulary, or something in
  // its place, plus the closing brace.
  const std::string wp = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":)";
  // Grouped by kind of fault. Every row starts from the working defaults, so the error can only
  // come from the one section the row replaces.
  const std::vector<Case> cases = {
      // Wrong types.
      {"model is a string", [](Parts& p) { p.model = R"("WordPiece")"; }, "model: expected an object"},
      {"model type is a number", [](Parts& p) { p.model = R"({"type":5,"vocab":{"a":0}})"; }, "`type` must be a string"},
      {"wordpiece vocab is an array", [&](Parts& p) { p.model = wp + R"([["a",0]]})"; }, "`vocab` must be an object"},
      {"wordpiece unk token is a number", [](Parts& p) { p.model = R"({"type":"WordPiece","unk_token":1,"vocab":{"a":0}})"; },
       "`unk_token` must be a string"},
      {"normalizer is a string", [](Parts& p) { p.normalizer = R"("NFC")"; }, "normalizer: expected an object"},
      {"normalizer flag is a string", [](Parts& p) { p.normalizer = R"({"type":"BertNormalizer","lowercase":"yes"})"; },
       "`lowercase` must be a boolean"},
      {"pre-tokenizer is an array", [](Parts& p) { p.pre_tokenizer = "[]"; }, "pre_tokenizer: expected an object"},
      {"post-processor single is a string",
       [](Parts& p) { p.post_processor = R"({"type":"TemplateProcessing","single":"[CLS] $A [SEP]","special_tokens":{}})"; },
       "`single` must be an array"},
      {"template piece is a number", [](Parts& p) { p.post_processor = R"({"type":"TemplateProcessing","single":[5]})"; },
       "a template piece must be"},
      {"special token entry is a number",
       [](Parts& p) { p.post_processor = R"({"type":"TemplateProcessing","single":[],"special_tokens":{"[CLS]":2}})"; },
       "has no `ids` array"},
      {"special token ids hold a string",
       [](Parts& p) {
         // The id is the JSON string "2" rather than the number 2; the loader must reject it
         // instead of converting it.
         p.post_processor = R"({"type":"TemplateProcessing","single":[],"special_tokens":{"[CLS]":{"id":"[CLS]","ids":["2"]}}})";
       },
       "expected a 32-bit unsigned integer, found a string"},
      {"added tokens is an object", [](Parts& p) { p.added = "{}"; }, "added_tokens: expected an array"},
      {"added token is a string", [](Parts& p) { p.added = R"(["[CLS]"])"; }, "every entry must be an object"},
      {"added token content is a number", [](Parts& p) { p.added = R"([{"id":0,"content":7}])"; }, "`content` must be a string"},
      {"added token flag is a string", [](Parts& p) { p.added = R"([{"id":0,"content":"x","special":"true"}])"; },
       "`special` must be a boolean"},
      {"truncation is a number", [](Parts& p) { p.truncation = "5"; }, "truncation: expected an object or null"},
      {"truncation length is a string", [](Parts& p) { p.truncation = R"({"max_length":"5"})"; },
       "`max_length` must be a non-negative integer"},
      {"padding strategy unknown", [](Parts& p) { p.padding = R"({"strategy":"Longest"})"; }, "`strategy` must be"},
      {"bpe merges is a string", [](Parts& p) { p.model = R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":"a b"})"; },
       "`merges` must be an array"},
      {"bpe merge is a number", [](Parts& p) { p.model = R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":[1]})"; },
       "every merge must be"},
      {"bpe merge without a space", [](Parts& p) { p.model = R"({"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["ab"]})"; },
       "not two tokens"},
      {"unigram vocab is an object", [](Parts& p) { p.model = R"({"type":"Unigram","vocab":{"a":-1.0}})"; },
       "`vocab` must be an array"},
      {"unigram score is a string", [](Parts& p) { p.model = R"({"type":"Unigram","vocab":[["a","-1.0"]]})"; },
       "[piece, score]"},
      {"metaspace replacement is a number", [](Parts& p) { p.pre_tokenizer = R"({"type":"Metaspace","replacement":5})"; },
       "`replacement` must be a string"},
      {"split pattern is a plain string",
       [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":"a","behavior":"Isolated"})"; }, "`pattern` must be"},
      {"split regex is a number",
       [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"Regex":5},"behavior":"Isolated"})"; }, "`pattern` must be"},
      {"replace pattern with two members",
       [](Parts& p) { p.normalizer = R"({"type":"Replace","pattern":{"String":"a","Regex":"b"},"content":""})"; },
       "`pattern` must be"},
      // Missing sections and members.
      {"model is null", [](Parts& p) { p.model = "null"; }, "model: expected an object, found null"},
      {"wordpiece without vocab", [](Parts& p) { p.model = R"({"type":"WordPiece","unk_token":"[UNK]"})"; },
       "`vocab` must be an object"},
      {"bpe without merges", [](Parts& p) { p.model = R"({"type":"BPE","vocab":{"a":0}})"; }, "`merges` must be an array"},
      {"unigram without vocab", [](Parts& p) { p.model = R"({"type":"Unigram","unk_id":0})"; }, "`vocab` must be an array"},
      {"model without type or telling members", [](Parts& p) { p.model = R"({"vocab":{"a":0}})"; }, "missing field `type`"},
      {"normalizer without type", [](Parts& p) { p.normalizer = R"({"lowercase":true})"; }, "missing field `type`"},
      {"normalizer sequence without list", [](Parts& p) { p.normalizer = R"({"type":"Sequence"})"; },
       "`normalizers` must be an array"},
      {"pre-tokenizer sequence without list", [](Parts& p) { p.pre_tokenizer = R"({"type":"Sequence"})"; },
       "`pretokenizers` must be an array"},
      {"post-processor sequence without list", [](Parts& p) { p.post_processor = R"({"type":"Sequence"})"; },
       "`processors` must be an array"},
      {"template without single", [](Parts& p) { p.post_processor = R"({"type":"TemplateProcessing","special_tokens":{}})"; },
       "`single` must be an array"},
      {"bert processing without sep", [](Parts& p) { p.post_processor = R"({"type":"BertProcessing","cls":["[CLS]",2]})"; },
       "`sep` must be a [token, id] pair"},
      {"split without pattern", [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","behavior":"Isolated"})"; },
       "`pattern` must be"},
      {"split without behavior", [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"String":"a"}})"; },
       "missing field `behavior`"},
      {"metaspace without replacement", [](Parts& p) { p.pre_tokenizer = R"({"type":"Metaspace"})"; },
       "missing field `replacement`"},
      {"replace without content", [](Parts& p) { p.normalizer = R"({"type":"Replace","pattern":{"String":"a"}})"; },
       "missing field `content`"},
      {"truncation without length", [](Parts& p) { p.truncation = R"({"strategy":"LongestFirst"})"; },
       "missing field `max_length`"},
      {"added token without content", [](Parts& p) { p.added = R"([{"id":0}])"; }, "missing field `content`"},
      // Ids: negative, fractional, beyond 32 bits.
      {"vocab id beyond 32 bits", [&](Parts& p) { p.model = wp + R"({"[UNK]":0,"a":4294967296}})"; }, "32-bit unsigned"},
      {"vocab id fractional", [&](Parts& p) { p.model = wp + R"({"[UNK]":0,"a":1.5}})"; }, "32-bit unsigned"},
      {"vocab id huge float", [&](Parts& p) { p.model = wp + R"({"[UNK]":0,"a":1e300}})"; }, "32-bit unsigned"},
      {"bpe vocab id negative", [](Parts& p) { p.model = R"({"type":"BPE","vocab":{"a":-7},"merges":[]})"; }, "32-bit unsigned"},
      {"added token id negative", [](Parts& p) { p.added = R"([{"id":-1,"content":"x"}])"; }, "`id` must be a non-negative integer"},
      {"added token id beyond 32 bits", [](Parts& p) { p.added = R"([{"id":4294967296,"content":"x"}])"; },
       "does not fit in 32 bits"},
      {"template id beyond 32 bits",
       [](Parts& p) {
         // 4294967296 is 2^32, one more than the largest 32-bit unsigned value, so it is the
         // smallest id that must be refused.
         p.post_processor = R"({"type":"TemplateProcessing","single":[],"special_tokens":{"x":{"id":"x","ids":[4294967296]}}})";
       },
       "32-bit unsigned"},
      {"bert processing id negative",
       [](Parts& p) { p.post_processor = R"({"type":"BertProcessing","cls":["[CLS]",-2],"sep":["[SEP]",3]})"; }, "32-bit unsigned"},
      {"roberta processing id beyond 32 bits",
       [](Parts& p) { p.post_processor = R"({"type":"RobertaProcessing","cls":["<s>",0],"sep":["</s>",99999999999]})"; },
       "32-bit unsigned"},
      {"pad id beyond 32 bits", [](Parts& p) { p.padding = R"({"strategy":"BatchLongest","pad_id":4294967296})"; },
       "does not fit in 32 bits"},
      {"pad id negative", [](Parts& p) { p.padding = R"({"strategy":"BatchLongest","pad_id":-1})"; },
       "must be a non-negative integer"},
      {"fixed padding negative", [](Parts& p) { p.padding = R"({"strategy":{"Fixed":-3}})"; }, "`strategy` must be"},
      {"unigram unk id negative", [](Parts& p) { p.model = R"({"type":"Unigram","unk_id":-1,"vocab":[["a",-1.0]]})"; },
       "unk_id"},
      {"unigram unk id huge", [](Parts& p) { p.model = R"({"type":"Unigram","unk_id":1e30,"vocab":[["a",-1.0]]})"; },
       "unk_id"},
      {"max chars per word negative",
       [](Parts& p) { p.model = R"({"type":"WordPiece","max_input_chars_per_word":-1,"vocab":{"a":0}})"; },
       "`max_input_chars_per_word` must be a non-negative integer"},
      // Empty vocabularies: such a model can produce no token at all.
      {"wordpiece empty vocab", [&](Parts& p) { p.model = wp + "{}}"; }, "WordPiece: the vocabulary is empty"},
      {"bpe empty vocab", [](Parts& p) { p.model = R"({"type":"BPE","vocab":{},"merges":[]})"; }, "BPE: the vocabulary is empty"},
      {"unigram empty vocab", [](Parts& p) { p.model = R"({"type":"Unigram","unk_id":null,"vocab":[]})"; },
       "Unigram: the vocabulary is empty"},
      // Regular expressions that do not compile, in both places that take one.
      {"regex with an unclosed class",
       [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"Regex":"[a-"},"behavior":"Isolated"})"; },
       "invalid regular expression `[a-`"},
      {"regex with a reversed range",
       [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"Regex":"[z-a]"},"behavior":"Removed"})"; },
       "invalid regular expression"},
      {"regex with a trailing backslash",
       [](Parts& p) { p.normalizer = R"({"type":"Replace","pattern":{"Regex":"a\\"},"content":" "})"; },
       "Replace: invalid regular expression"},
      {"regex with an unknown property",
       [](Parts& p) { p.normalizer = R"({"type":"Replace","pattern":{"Regex":"\\p{NoSuchProperty}"},"content":" "})"; },
       "Replace: invalid regular expression"},
      {"regex with a bad repeat", [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"Regex":"a{2,1}"},"behavior":"Isolated"})"; },
       "invalid regular expression"},
      // A single-byte escape could cut a character in two and leave text that is not UTF-8.
      {"regex matching single bytes",
       [](Parts& p) { p.normalizer = R"({"type":"Replace","pattern":{"Regex":"\\C"},"content":"x"})"; },
       "Replace: invalid regular expression"},
      {"split regex matching single bytes",
       [](Parts& p) { p.pre_tokenizer = R"({"type":"Split","pattern":{"Regex":"a\\C"},"behavior":"Isolated"})"; },
       "Split: invalid regular expression"},
  };
  // The Result is built inside ASSERT_NO_THROW and kept in an optional so it can still be examined
  // after the macro's scope. A throw fails the row at once.
  for (const Case& c : cases) {
    Parts p;
    c.edit(p);
    std::optional<Result<Tokenizer>> t;
    ASSERT_NO_THROW(t.emplace(Tokenizer::from_json_text(p.json()))) << c.name;
    // A row that loads is recorded as a failure, but the loop carries on, so one run reports every
    // row that loads when it should not, not just the first.
    if (t->ok()) {
      ADD_FAILURE() << c.name << ": loaded";
      continue;
    }
    EXPECT_NE(t->error().find(c.expect), std::string::npos) << c.name << ": " << t->error();
  }
}

// Ids at the edge of the 32-bit range are valid: they load and come back unchanged.
TEST(TokenizerLoad, LargestIdsLoadAndEncode) {
  // The ids sit at the very top of the 32-bit range: [UNK] at 4294967295 and "a" at 4000000000.
  // Only [CLS] and [SEP] keep small ids.
  Parts p;
  p.model = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":4294967295,"a":4000000000,"[CLS]":2,"[SEP]":3}})";
  // No added tokens, so every id here comes from the model vocabulary or from the post-processor.
  p.added = "[]";
  // BertProcessing takes its [CLS] id, 4294967294, from this pair and not from the vocabulary's
  // [CLS] entry of 2. The expected first id shows the processor's value wins.
  p.post_processor = R"({"type":"BertProcessing","cls":["[CLS]",4294967294],"sep":["[SEP]",3]})";
  Tokenizer t = load(p);
  // Trace of "a zz": [CLS] from the processor is 4294967294, "a" is 4000000000, "zz" is not in the
  // vocabulary so it becomes [UNK] 4294967295, and [SEP] is 3. None of the values wraps or is cut
  // down.
  EXPECT_EQ(ids(t, "a zz", true), (Ids{4294967294u, 4000000000u, 4294967295u, 3}));
  EXPECT_EQ(t.id_to_token(4000000000u), "a");
  EXPECT_EQ(t.id_to_token(4294967295u), "[UNK]");
}

// The message must contain the path that was asked for, so a caller can tell which file failed.
TEST(TokenizerLoad, MissingFileIsAnError) {
  auto t = Tokenizer::from_file("/nonexistent/dir/tokenizer.json");
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("/nonexistent/dir/tokenizer.json"), std::string::npos) << t.error();
}

TEST(TokenizerLoad, UnreadableFileIsNotReportedAsBadJson) {
  // A directory where the file should be: the read fails, and the message says so.
  auto t = Tokenizer::from_file("/");
  ASSERT_FALSE(t.ok());
  // The whole message is compared, including the system's description of the read error, so the
  // test depends on that wording.
  EXPECT_EQ(t.error(), "cannot read /: Is a directory");
}

// Trace: the normalizer lower-cases "Hello"; BertPreTokenizer splits off ","; "worlds" becomes
// world ##s and "unaffable" becomes un ##aff ##able. [CLS] and [SEP] wrap the seven pieces, making
// 9 tokens, all with type id 0 and mask 1.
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

// With specials on, even an empty text gets the template's [CLS] and [SEP]. Text made only of
// white space yields no words at all.
TEST(TokenizerEncode, EmptyText) {
  Tokenizer t = load(Parts{});
  EXPECT_EQ(ids(t, "", true), (Ids{2, 3}));
  EXPECT_TRUE(ids(t, "", false).empty());
  EXPECT_TRUE(ids(t, " \t\n", false).empty());
}

// The template gives [CLS] type id 0 and the text type id 1.
TEST(TokenizerEncode, TemplateTypeIdAppliesWithoutSpecialTokens) {
  Parts p;
  p.post_processor = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":1}}],)"
                     R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]}}})";
  Tokenizer t = load(p);
  auto with = t.encode("hello world", true);
  auto without = t.encode("hello world", false);
  ASSERT_TRUE(with.ok() && without.ok());
  EXPECT_EQ(with->type_ids, (Ids{0, 1, 1}));
  // With specials off, [CLS] is dropped, but the text keeps the type id 1 that its Sequence piece
  // sets.
  EXPECT_EQ(without->type_ids, (Ids{1, 1}));
}

// Each string breaks UTF-8 in a different way: a byte that never starts a character, a sequence
// cut off at the end, an encoded surrogate, a value past the Unicode range and an overlong form.
// Each must give an error result.
TEST(TokenizerEncode, InvalidUtf8IsAnErrorNotACrash) {
  Tokenizer t = load(Parts{});
  for (std::string bad : {std::string("\xff"), std::string("ab\xc3"), std::string("\xed\xa0\x80"),
                          std::string("\xf4\x90\x80\x80"), std::string("\xc0\xaf")}) {
    auto e = t.encode(bad, true);
    EXPECT_FALSE(e.ok());
  }
}

// "zzz" has no piece at all in the vocabulary, so it becomes [UNK] 1 and "hello" stays 5.
TEST(TokenizerEncode, UnknownWordsAndLongWords) {
  Tokenizer t = load(Parts{});
  EXPECT_EQ(ids(t, "zzz hello", false), (Ids{1, 5}));
  // A word longer than max_input_chars_per_word is one unknown token even when pieces exist.
  Parts p;
  // With max_input_chars_per_word at 3, the five-letter "hello" is one [UNK] even though the
  // vocabulary holds it, while the two-letter "ab" is still found as 17.
  p.model = std::string(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##","max_input_chars_per_word":3,"vocab":)") + kVocab + "}";
  EXPECT_EQ(ids(load(p), "hello ab", false), (Ids{1, 17}));
  // A vocabulary without its unknown token reports an encoding error.
  p.model = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":0}})";
  Tokenizer no_unk = load(p);
  EXPECT_FALSE(no_unk.encode("zzz", false).ok());
  EXPECT_TRUE(no_unk.encode("a", false).ok());
}

// WordPiece segmentation: the longest entry first, continuation entries after the first piece,
// non-ASCII bytes beside ASCII ones at the same trie level, the prefix itself as a text, and an
// empty continuation prefix.
TEST(TokenizerEncode, WordPieceLongestMatchFirst) {
  // The vocabulary has overlapping entries so that the longest-first rule decides: "un" and
  // "unaff", "##é" and "##ét", "a" and "##a". It also has "##" itself as an entry.
  const std::string vocab =
      R"({"[UNK]":0,"un":1,"unaff":2,"##aff":3,"##able":4,"##a":5,"é":6,"##é":7,"##ét":8,"##":9,"##t":10,"a":11})";
  struct Case {
    const char* prefix;
    const char* word;
    Ids want;
  };
  // Traces: "unaffable" takes "unaff" before "un", then "##able". "unab" reaches "##a" but nothing
  // continues with "b", so the whole word becomes one [UNK] and no partial pieces are kept. "éét"
  // takes "##ét" over "##é".
  const std::vector<Case> cases = {
      {"##", "unaffable", {2, 4}},
      {"##", "unable", {1, 4}},
      {"##", "unab", {0}},  // "b" cannot continue: the whole word is unknown
      {"##", "éét", {6, 8}},
      {"##", "éé", {6, 7}},
      {"##", "##aff", {3}},  // at the start, a text with the prefix is an ordinary entry
      {"##", "##", {9}},
      {"##", "a##t", {0}},
      {"##", "x", {0}},
      {"", "unaffable", {0}},  // with no prefix, "able" must continue as itself: only "a" fits
      {"", "aa", {11, 11}},
      {"", "unaff##a", {2, 5}},
  };
  // One tokenizer per row, because the prefix is part of the model and cannot change after load.
  for (const Case& c : cases) {
    Parts p;
    // No normalizer, post-processor or added tokens, so only the model decides the ids.
    // WhitespaceSplit keeps "#" inside the word, where a punctuation-splitting pre-tokenizer would
    // cut "##aff" apart.
    p.normalizer = "null";
    p.pre_tokenizer = R"({"type":"WhitespaceSplit"})";
    p.post_processor = "null";
    p.added = "[]";
    p.model = std::string(R"({"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":")") + c.prefix +
              R"(","max_input_chars_per_word":100,"vocab":)" + vocab + "}";
    EXPECT_EQ(ids(load(p), c.word, false), c.want) << "prefix '" << c.prefix << "' word " << c.word;
  }
}

TEST(TokenizerLookup, AddedTokensFirstThenVocabulary) {
  Parts p;
  // Inserting at size() - 1 puts the new entry just before kAdded's closing bracket, keeping the
  // array valid. The entry is not special and claims id 99.
  p.added = std::string(kAdded).insert(std::string(kAdded).size() - 1,
                                       R"(,{"id":99,"content":"<extra>","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":false})");
  Tokenizer t = load(p);
  // [MASK] resolves through the added tokens to 4. "##aff" is not an added token and falls through
  // to the vocabulary's 10.
  EXPECT_EQ(t.token_to_id("[MASK]"), 4u);
  EXPECT_EQ(t.token_to_id("##aff"), 10u);
  // A text the model does not know takes the next id after the vocabulary.
  EXPECT_EQ(t.token_to_id("<extra>"), 19u);
  EXPECT_EQ(t.id_to_token(19), "<extra>");
  EXPECT_EQ(t.token_to_id("missing"), std::nullopt);
  // An id with no token, and a text with no id, both give nullopt rather than an error.
  EXPECT_EQ(t.id_to_token(1000), std::nullopt);
  // The added token is matched inside the raw text before pre-tokenizing, so "a" and "b" become
  // separate words: 12, 19, 13.
  EXPECT_EQ(ids(t, "a<extra>b", false), (Ids{12, 19, 13}));
}

TEST(TokenizerAddedTokens, MatchingRules) {
  // Adds one extra entry to the standard list using the same insert-before-the-last-bracket step
  // as above. The extra entry's id is 0 in every row.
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
  // Traces: in "c ab d", "ab" stands alone, so it matches and takes the vocabulary's 17. In "cab"
  // and "_ab" a word character touches it, so the whole word goes to WordPiece, which has no
  // "##ab" and gives [UNK]. The underscore counts as a word character here.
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
    // WhitespaceSplit keeps "[", "_" and similar characters inside words, so only the added-token
    // rules decide what is split off.
    p.pre_tokenizer = R"({"type":"WhitespaceSplit"})";
    p.added = added(c.token);
    Tokenizer t = load(p);
    EXPECT_EQ(ids(t, c.text, false), c.want) << c.name;
  }
  // [MASK] strips white space on its left only.
  Tokenizer t = load(Parts{});
  // lstrip on [MASK] takes the two spaces before it. The spaces after it are dropped anyway by
  // splitting on white space.
  auto e = t.encode("a  [MASK]  b", false);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{12, 4, 13}));
  // Special tokens are recognised in the text even when special tokens are not added.
  EXPECT_EQ(ids(t, "[CLS]hello[SEP]", false), (Ids{2, 5, 3}));
}

// The text encodes to 12 to 16, one id per letter.
TEST(TokenizerTruncation, CountsSpecialTokensAndKeepsTheStart) {
  Tokenizer t = load(Parts{});
  // Five one-letter words, so lengths map directly to ids: a b c d e are 12 13 14 15 16.
  const std::string text = "a b c d e";
  struct Case {
    std::size_t max;
    TruncationDirection dir;
    bool special;
    Ids want;
  };
  // Traces: max 4 with specials leaves 4 - 2 = 2 text tokens, "a b" from the right or "d e" from
  // the left. Max 2 leaves only [CLS] [SEP]. Max 1 is below the two specials, so nothing is cut.
  // Max 0 without specials leaves nothing.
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
  // One tokenizer is reused for every row; each set_truncation replaces the previous settings
  // completely.
  for (const Case& c : cases) {
    TruncationParams p;
    p.max_length = c.max;
    p.direction = c.dir;
    t.set_truncation(p);
    EXPECT_EQ(ids(t, text, c.special), c.want) << "max " << c.max << " special " << c.special;
  }
  // The length-only overload fills in the other fields: stride 0, LongestFirst, Right.
  t.set_truncation(4);
  EXPECT_EQ(t.truncation()->stride, 0u);
  EXPECT_EQ(t.truncation()->strategy, TruncationStrategy::LongestFirst);
  EXPECT_EQ(t.truncation()->direction, TruncationDirection::Right);
  // After no_truncation, all five letters come back.
  t.no_truncation();
  EXPECT_EQ(ids(t, text, false).size(), 5u);

  // OnlySecond has no second text to cut when there is a single input. It fails only when cutting
  // is needed: "a b c d e" with specials is 7 ids, over 3. "a" with specials is exactly 3 and
  // passes.
  TruncationParams second;
  second.max_length = 3;
  second.strategy = TruncationStrategy::OnlySecond;
  t.set_truncation(second);
  EXPECT_FALSE(t.encode(text, true).ok());
  EXPECT_TRUE(t.encode("a", true).ok());
}

TEST(TokenizerPadding, FromTheFileAndSwitchedOff) {
  Parts p;
  // Padding to a fixed 6 uses pad id 0 and gives pad positions type id 1. Truncation to 5 runs
  // before padding.
  p.padding = R"({"strategy":{"Fixed":6},"direction":"Right","pad_to_multiple_of":null,"pad_id":0,"pad_type_id":1,"pad_token":"[PAD]"})";
  p.truncation = R"({"direction":"Right","max_length":5,"strategy":"LongestFirst","stride":0})";
  Tokenizer t = load(p);
  // Trace: six letters plus specials is 8 ids. Truncation to 5 keeps [CLS] a b c [SEP], then
  // padding adds one [PAD] with type id 1 and mask 0.
  auto e = t.encode("a b c d e f", true);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->ids, (Ids{2, 12, 13, 14, 3, 0}));
  EXPECT_EQ(e->type_ids, (Ids{0, 0, 0, 0, 0, 1}));
  EXPECT_EQ(e->attention_mask, (Ids{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(e->tokens.back(), "[PAD]");
  // An empty text is padded too, the specials counting as tokens.
  EXPECT_EQ(ids(t, "", false), (Ids{0, 0, 0, 0, 0, 0}));

  // The new padding replaces the file's settings, including its fixed length; truncation to 5
  // stays in force. Padding goes on the left, to a multiple of 4, with pad id 9.
  PaddingParams left;
  left.direction = PaddingDirection::Left;
  left.pad_to_multiple_of = 4;
  left.pad_id = 9;
  t.set_padding(left);
  // [CLS] a b [SEP] is already 4 ids, a multiple of 4, so nothing is added. For "a", 3 ids get one
  // 9 in front.
  EXPECT_EQ(ids(t, "a b", true), (Ids{2, 12, 13, 3}));
  EXPECT_EQ(ids(t, "a", true), (Ids{9, 2, 12, 3}));
  t.no_padding();
  t.no_truncation();
  EXPECT_EQ(ids(t, "a", true), (Ids{2, 12, 3}));
}

// encode_ids must give exactly the ids of encode for every kind of pipeline, with and without
// special tokens, under truncation and padding, and must fail exactly where encode fails. `out`
// starts with stale contents each time, as in a caller that reuses its vector.
TEST(TokenizerEncodeIds, AgreesWithEncodeAcrossKinds) {
  // Small BPE vocabulary whose merges chain: "ab" then "abc", and "he" plus "ll" then "hell".
  const std::string bpe_model =
      R"({"type":"BPE","unk_token":"[UNK]","vocab":{"[UNK]":0,"[CLS]":2,"[SEP]":3,"a":4,"b":5,"c":6,"h":7,"e":8,"l":9,)"
      R"("o":10,"ab":11,"abc":12,"he":13,"ll":14,"hell":15},"merges":["a b","ab c","h e","l l","he ll"]})";
  const std::string byte_model =
      R"({"type":"BPE","vocab":{"Ġ":0,"h":1,"e":2,"l":3,"o":4,"Ġh":5,"ll":6,"Ġhe":7,"Ã":8,"©":9,"<s>":10,"</s>":11},)"
      R"("merges":["Ġ h","l l","Ġh e"]})";
  // Unigram vocabulary with scores, including "▁" and "▁a" for the Metaspace marker and
  // [CLS]/[SEP] at ids 6 and 7, which the BertProcessing row refers to.
  const std::string unigram_model =
      R"({"type":"Unigram","unk_id":0,"vocab":[["<unk>",0.0],["▁",-2.0],["a",-1.0],["b",-1.5],["ab",-0.5],)"
      R"(["▁a",-0.7],["[CLS]",0.0],["[SEP]",0.0],["c",-3.0]]})";
  const std::string roberta =
      R"({"type":"Sequence","processors":[{"type":"ByteLevel","trim_offsets":true},)"
      R"({"type":"RobertaProcessing","sep":["</s>",11],"cls":["<s>",10]}]})";
  struct Kind {
    const char* name;
    std::function<void(Parts&)> edit;
  };
  // Each kind changes the default pipeline in one direction: padding and truncation, a missing
  // unknown token, Unicode normalizers, templates that repeat or leave out the text, and BPE,
  // byte-level BPE and Unigram models.
  const std::vector<Kind> kinds = {
      {"wordpiece bert", [](Parts&) {}},
      {"wordpiece, right padding to a multiple, left truncation",
       [](Parts& p) {
         p.padding = R"({"strategy":"BatchLongest","direction":"Right","pad_to_multiple_of":4,"pad_id":0,"pad_type_id":1,"pad_token":"[PAD]"})";
         p.truncation = R"({"direction":"Left","max_length":6,"strategy":"LongestFirst","stride":0})";
       }},
      {"wordpiece, fixed left padding",
       [](Parts& p) {
         p.padding = R"({"strategy":{"Fixed":12},"direction":"Left","pad_id":1,"pad_type_id":0,"pad_token":"[UNK]"})";
       }},
      {"wordpiece, only-second truncation fails on long texts",
       [](Parts& p) { p.truncation = R"({"max_length":4,"strategy":"OnlySecond"})"; }},
      {"wordpiece without its unknown token fails on unknown words",
       [](Parts& p) { p.model = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"a":12,"b":13,"hello":5,"[CLS]":2,"[SEP]":3}})"; }},
      {"wordpiece, unicode normalizers and split pre-tokenizers",
       [](Parts& p) {
         p.normalizer = R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"StripAccents"},{"type":"Lowercase"},)"
                        R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "}]})";
         p.pre_tokenizer = R"({"type":"Sequence","pretokenizers":[{"type":"Punctuation","behavior":"Isolated"},)"
                           R"({"type":"Digits","individual_digits":true},{"type":"WhitespaceSplit"}]})";
       }},
      {"template with type ids and two specials on each side",
       [](Parts& p) {
         // A special piece may stand for several ids: [MASK] here gives two. The template adds 1 +
         // 2 + 1 + 1 = 5 specials, so truncation to 7 leaves 2 text tokens.
         p.post_processor = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":1}},)"
                            R"({"SpecialToken":{"id":"[MASK]","type_id":1}},{"Sequence":{"id":"A","type_id":2}},)"
                            R"({"SpecialToken":{"id":"[SEP]","type_id":0}},{"SpecialToken":{"id":"[CLS]","type_id":0}}],)"
                            R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]},)"
                            R"("[MASK]":{"id":"[MASK]","ids":[4,4],"tokens":["[MASK]","[MASK]"]},)"
                            R"("[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})";
         p.truncation = R"({"max_length":7})";
       }},
      {"template without the sequence slot",
       [](Parts& p) {
         p.post_processor = R"({"type":"TemplateProcessing","single":[{"SpecialToken":{"id":"[CLS]","type_id":0}}],)"
                            R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[2],"tokens":["[CLS]"]}}})";
       }},
      {"template with the sequence slot twice",
       [](Parts& p) {
         p.post_processor = R"({"type":"TemplateProcessing","single":[{"Sequence":{"id":"A","type_id":0}},)"
                            R"({"SpecialToken":{"id":"[SEP]","type_id":0}},{"Sequence":{"id":"A","type_id":1}}],)"
                            R"("special_tokens":{"[SEP]":{"id":"[SEP]","ids":[3],"tokens":["[SEP]"]}}})";
       }},
      {"bert processing, no normalizer",
       [](Parts& p) {
         p.normalizer = "null";
         p.post_processor = R"({"type":"BertProcessing","sep":["[SEP]",3],"cls":["[CLS]",2]})";
       }},
      {"bpe with whitespace pre-tokenizer",
       [&](Parts& p) {
         p.model = bpe_model;
         p.pre_tokenizer = R"({"type":"Whitespace"})";
         p.added = "[]";
       }},
      {"byte-level bpe with roberta processing",
       [&](Parts& p) {
         p.normalizer = "null";
         p.model = byte_model;
         p.pre_tokenizer = R"({"type":"ByteLevel","add_prefix_space":true,"use_regex":true})";
         p.post_processor = roberta;
         p.added = R"([{"id":10,"content":"<s>","special":true},{"id":11,"content":"</s>","special":true}])";
       }},
      {"unigram with metaspace, no pre-tokenizer split",
       [&](Parts& p) {
         p.normalizer = R"({"type":"Sequence","normalizers":[{"type":"Strip","strip_left":true,"strip_right":true},{"type":"NFC"}]})";
         p.model = unigram_model;
         p.pre_tokenizer = R"({"type":"Metaspace","replacement":"▁","prepend_scheme":"first","split":false})";
         p.post_processor = R"({"type":"BertProcessing","sep":["[SEP]",7],"cls":["[CLS]",6]})";
         p.added = R"([{"id":6,"content":"[CLS]","special":true},{"id":7,"content":"[SEP]","special":true}])";
       }},
      {"no pre-tokenizer, no post-processor",
       [](Parts& p) {
         p.pre_tokenizer = "null";
         p.post_processor = "null";
       }},
  };
  // The texts include empty and white-space-only input, added and special tokens inside text,
  // accents and non-Latin script, control characters and an embedded NUL, repeated words, unknown
  // words, and two texts that are not UTF-8.
  const std::vector<std::string> texts = {
      "Hello, worlds unaffable",
      "",
      " \t\n",
      "a  [MASK]  b",
      "[CLS]hello[SEP]",
      "Héllo WÖRLD 日本 ab\u00A0abc",
      std::string("ctrl\x01\x7f mixed\tTabs\r\nlines", 25),
      "hello hello hell abc ab c 123 4.5",
      "zzz unknownword",
      "<s>hello</s> é",
      "ab ab ab ab ab ab ab ab ab ab ab ab ab ab",
      std::string("bad \xff utf8"),
      std::string("cut \xc3"),
  };
  for (const Kind& kind : kinds) {
    Parts p;
    kind.edit(p);
    Tokenizer t = load(p);
    // out starts with leftover values that encode never produces, so any that survive a call show
    // up in the comparison.
    std::vector<std::uint32_t> out = {77, 88, 99};
    int failures = 0;
    for (const std::string& text : texts) {
      for (bool special : {true, false}) {
        auto full = t.encode(text, special);
        auto fast = t.encode_ids(text, special, out);
        ASSERT_EQ(fast.ok(), full.ok()) << kind.name << " | " << text << " | special " << special;
        // On success, out must equal the ids exactly: the leftover values are replaced, not added
        // to.
        if (full) {
          EXPECT_EQ(out, full->ids) << kind.name << " | " << text << " | special " << special;
        } else {
          // On failure, out must be left empty and the error must match encode's word for word.
          ++failures;
          EXPECT_TRUE(out.empty()) << kind.name << " | " << text;
          EXPECT_EQ(fast.error(), full.error()) << kind.name << " | " << text;
        }
        out.assign({77, 88, 99});
      }
    }
    // Two texts that are not UTF-8, each tried with specials on and off, make at least 4 failures
    // for every kind. Other kinds may fail more often.
    EXPECT_GE(failures, 4) << kind.name;  // at least the two texts that are not UTF-8
  }
}

// encode and encode_ids share per-thread buffers: interleaving them on many threads, with texts of
// very different sizes (one large enough to make the buffers let go of their memory), must not let
// one call's leftovers leak into another's result.
TEST(TokenizerEncodeIds, InterleavedWithEncodeOnManyThreads) {
  // Each copy of "unaffable hello, worlds " is 24 bytes, so big is 40000 * 24 = 960000 bytes.
  Tokenizer t = load(Parts{});
  std::string big;
  for (int i = 0; i < 40000; ++i) big += "unaffable hello, worlds ";
  const std::vector<std::string> texts = {"hello world", big, "a b c", "", "[CLS] unaffable [MASK] e", "\xff", "worlds"};
  // The expected ids are worked out on one thread before any other thread starts. nullopt marks a
  // text that must fail.
  std::vector<std::optional<Ids>> want;
  for (const std::string& text : texts) {
    auto e = t.encode(text, true);
    want.push_back(e ? std::optional<Ids>(e->ids) : std::nullopt);
  }
  // Six threads, each counting only in its own slot, so no counter is written by two threads.
  std::vector<int> mismatches(6, 0);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < mismatches.size(); ++k) {
    threads.emplace_back([&, k] {
      std::vector<std::uint32_t> out;
      for (int rep = 0; rep < 4; ++rep) {
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Each thread starts at a different text, so at any moment the threads are mostly
          // working on texts of different sizes.
          const std::size_t j = (i + k) % texts.size();
          auto fast = t.encode_ids(texts[j], true, out);
          if (fast.ok() != want[j].has_value() || (fast && out != *want[j])) ++mismatches[k];
          // The next text goes through encode on the same thread, so each thread alternates the
          // two entry points with a different text each time.
          auto full = t.encode(texts[(j + 1) % texts.size()], true);
          const auto& w = want[(j + 1) % texts.size()];
          if (full.ok() != w.has_value() || (full && full->ids != *w)) ++mismatches[k];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t k = 0; k < mismatches.size(); ++k) EXPECT_EQ(mismatches[k], 0) << "thread " << k;
}

TEST(TokenizerHostile, RandomCharsmapsNeverReadOutOfBounds) {
  // A charsmap whose trie claims the whole map: every byte pattern must be looked up safely.
  std::mt19937 rng(7);
  const char* b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  int loaded = 0;
  for (int round = 0; round < 200; ++round) {
    // Size: 4 header bytes, then 1 to 64 whole 4-byte units, then 0 to 15 loose bytes, all filled
    // with random values.
    std::string raw(4 + 4 * (1 + rng() % 64) + rng() % 16, '\0');
    for (char& ch : raw) ch = static_cast<char>(rng());
    // The trie size claimed is a whole number of units, from 4 bytes up to all whole units after
    // the header. It is written over the first 4 bytes, least significant byte first.
    const std::uint32_t trie = 4 * (1 + rng() % ((raw.size() - 4) / 4));
    for (int k = 0; k < 4; ++k) raw[k] = static_cast<char>((trie >> (8 * k)) & 0xFF);
    std::string enc;
    // Only whole 3-byte groups are encoded, with no padding, so up to 2 trailing bytes are dropped
    // and the map is often shorter than raw.
    for (std::size_t i = 0; i + 2 < raw.size(); i += 3) {
      std::uint32_t v = (static_cast<unsigned char>(raw[i]) << 16) | (static_cast<unsigned char>(raw[i + 1]) << 8) |
                        static_cast<unsigned char>(raw[i + 2]);
      // Four 6-bit digits per 24-bit group, most significant first.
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
  // At least one random map must load; otherwise the lookups above never run.
  EXPECT_GT(loaded, 0);
}

// Standard base64 with '=' padding. k <= raw.size() - i counts the bytes left in the group: 2 left
// gives three digits and one '=', and 1 left gives two digits and two '='.
std::string base64(const std::string& raw) {
  const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(raw[i]) << 16;
    if (i + 1 < raw.size()) v |= static_cast<unsigned char>(raw[i + 1]) << 8;
    if (i + 2 < raw.size()) v |= static_cast<unsigned char>(raw[i + 2]);
    for (std::size_t k = 0; k < 4; ++k) out.push_back(k <= raw.size() - i ? digits[(v >> (18 - 6 * k)) & 63] : '=');
  }
  return out;
}

TEST(TokenizerHostile, CharsmapLeafInsideACharacterIsIgnored) {
  // A hand-made map of two entries: "b" -> "é" (offset 0 of the replacements) and "a" -> offset 1,
  // which points at the second byte of "é". Applying the second would leave text that is not UTF-8.
  std::vector<std::uint32_t> units(100, 0);
  // The bit fields are as this trie format expects; the existing notes give where each leaf's
  // value sits.
  units[97] = (1u << 10) | (1u << 8) | 97;  // 'a': leaf whose value sits at 97 ^ 1
  units[96] = 0x80000000u | 1;
  units[98] = (1u << 10) | (1u << 8) | 98;  // 'b': leaf whose value sits at 98 ^ 1
  units[99] = 0x80000000u | 0;
  std::string raw;
  auto put = [&raw](std::uint32_t v) {
    for (int k = 0; k < 4; ++k) raw.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  // Layout: the trie size in bytes, 100 * 4 = 400, least significant byte first; then the 100
  // units; then the replacement block, which is "é" followed by a NUL.
  put(static_cast<std::uint32_t>(units.size() * 4));
  for (std::uint32_t u : units) put(u);
  raw += std::string("\xC3\xA9", 2) + '\0';

  Parts p;
  p.normalizer = R"({"type":"Precompiled","precompiled_charsmap":")" + base64(raw) + R"("})";
  // Words are split on white space only, so each letter reaches the model by itself.
  p.pre_tokenizer = R"({"type":"Split","pattern":{"Regex":"\\s+"},"behavior":"Removed","invert":false})";
  p.model = R"({"type":"WordPiece","unk_token":"[UNK]","vocab":{"[UNK]":0,"a":1,"é":2}})";
  p.added = "[]";
  p.post_processor = "null";
  Tokenizer t = load(p);
  // "a" stays "a" (1), because its replacement would begin in the middle of "é". "b" becomes "é"
  // (2).
  EXPECT_EQ(ids(t, "a b", false), (Ids{1, 2}));
}

// 200 nested Sequence objects exceed the JSON reader's nesting limit, so the load fails as invalid
// JSON before any pipeline is built.
TEST(TokenizerHostile, DeepSequencesAreBoundedByTheJsonDepth) {
  std::string pre = R"({"type":"WhitespaceSplit"})";
  for (int i = 0; i < 200; ++i) pre = R"({"type":"Sequence","pretokenizers":[)" + pre + "]}";
  Parts p;
  p.pre_tokenizer = pre;
  auto t = Tokenizer::from_json_text(p.json());
  ASSERT_FALSE(t.ok());
  EXPECT_NE(t.error().find("invalid JSON"), std::string::npos) << t.error();
}

// Normalising may make the whole text at most 16 times its size plus 1 MiB long, however many
// stretches between added tokens it falls into. Each stretch is 32 KiB of "a", which the normalizer
// turns into `grown` bytes each; 32 stretches take 1 MiB plus the added tokens between them.
TEST(TokenizerHostile, NormalizerGrowthIsBoundedOverTheWholeText) {
  // 32 KiB of "a"; WordPiece turns each grown stretch into a single [UNK].
  const std::string stretch(32 << 10, 'a');
  const struct {
    const char* what;
    std::size_t grown;
    std::size_t stretches;
    bool fits;
  } cases[] = {
      {"one stretch, 32 times as long", 32, 1, true},
      {"32 stretches, each 32 times as long", 32, 32, false},
      {"32 stretches, each 8 times as long", 8, 32, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p;
    p.normalizer = R"({"type":"Replace","pattern":{"String":"a"},"content":")" + std::string(c.grown, 'b') + R"("})";
    p.pre_tokenizer = R"({"type":"WhitespaceSplit"})";
    const Tokenizer t = load(p);
    std::string text = stretch;
    // " [SEP] " is an added token, so the normalizer runs separately on each stretch. Each stretch
    // stays within its own bound, and only the total over the text exceeds it.
    for (std::size_t i = 1; i < c.stretches; ++i) text += " [SEP] " + stretch;
    const auto e = t.encode(text, false);
    if (c.fits) {
      ASSERT_TRUE(e.ok()) << e.error();
      // For 32 stretches that is 63 ids: 32 [UNK] with 31 [SEP] between them.
      EXPECT_EQ(e->ids.size(), 2 * c.stretches - 1);  // each stretch one unknown word, [SEP] between
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error(), "normalizing would grow the text past " + std::to_string(16 * text.size() + (1 << 20)) +
                               " bytes (16 times its size plus 1048576 bytes)");
    }
  }
}

// A text may grow to exactly 16 times its size plus 1 MiB, and not one byte further, wherever the
// last bytes come from: a replacement ending the text, the text after the last match, or a text
// already at the bound that a later Replace leaves as it is. A text past the bound in the middle of
// a chain fails even when a later normalizer would shrink it back.
TEST(TokenizerHostile, NormalizerGrowthStopsExactlyAtTheBound) {
  const auto replace = [](const std::string& pattern, const std::string& content) {
    return R"({"type":"Replace","pattern":)" + pattern + R"(,"content":")" + content + R"("})";
  };
  const auto chain = [](const std::string& first, const std::string& second) {
    return R"({"type":"Sequence","normalizers":[)" + first + "," + second + "]}";
  };
  // bound(1) is 16 + 1048576 = 1048592 bytes.
  const auto bound = [](std::size_t n) { return 16 * n + (std::size_t{1} << 20); };
  const std::string shrink = replace(R"({"Regex":"x+"})", "y");
  const std::string nothing = replace(R"({"String":"q"})", "");
  const struct {
    const char* what;
    std::string text;
    std::size_t grown;  // what "a" becomes, in bytes of "x"
    std::string then;   // a normalizer after the growing one, if any
    bool fits;
  } cases[] = {
      {"a replacement ending the text reaches the bound", "a", bound(1), "", true},
      {"a replacement ending the text passes it", "a", bound(1) + 1, "", false},
      {"the text after the last match reaches the bound", "ab", bound(2) - 1, "", true},
      {"the text after the last match passes it", "ab", bound(2), "", false},
      {"a later Replace that matches nothing keeps a text at the bound", "a", bound(1), nothing, true},
      {"a later Replace shrinks a text that reached the bound", "ab", bound(2) - 1, shrink, true},
      {"a later Replace does not excuse a text past the bound", "ab", bound(2), shrink, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string grow = replace(R"({"String":"a"})", std::string(c.grown, 'x'));
    Parts p;
    // A row with a second normalizer runs both in a Sequence, so the bound is checked after each
    // step, not just at the end.
    p.normalizer = c.then.empty() ? grow : chain(grow, c.then);
    p.pre_tokenizer = R"({"type":"WhitespaceSplit"})";
    const Tokenizer t = load(p);
    const auto e = t.encode(c.text, false);
    if (c.fits) {
      EXPECT_TRUE(e.ok()) << e.error();
    } else {
      ASSERT_FALSE(e.ok());
      EXPECT_EQ(e.error(), "normalizing would grow the text past " + std::to_string(bound(c.text.size())) +
                               " bytes (16 times its size plus 1048576 bytes)");
    }
  }
}

// A Replace builds its result as it finds the matches, checking the bound as the text grows: a
// text in which every character matches costs about its size more than one in which none does,
// not a 16-byte match entry per byte on top.
TEST(TokenizerHostile, ReplaceOfEveryCharacterTakesMemoryInProportionToTheText) {
  // 1 MiB of "b"; replacing every "b" with "a" keeps the size, so any extra memory comes from how
  // the matches are handled.
  const std::string text(1 << 20, 'b');
  auto encoding_bytes = [&](const std::string& pattern) {
    Parts p;
    p.normalizer = R"({"type":"Replace","pattern":)" + pattern + R"(,"content":"a"})";
    p.pre_tokenizer = R"({"type":"WhitespaceSplit"})";
    const Tokenizer t = load(p);
    std::vector<std::uint32_t> out;
    // The meter counts bytes allocated while it is alive, so only the encoding inside this lambda
    // is measured.
    selvarin::testing::AllocationMeter meter;
    EXPECT_TRUE(t.encode_ids(text, false, out).ok());
    // Either way the text is one 1 MiB word, longer than max_input_chars_per_word, so the result
    // is a single [UNK] 1.
    EXPECT_EQ(out, Ids{1});
    return meter.bytes();
  };
  for (const auto& [every, none] : {std::pair<std::string, std::string>{R"({"String":"b"})", R"({"String":"c"})"},
                                    {R"({"Regex":"b"})", R"({"Regex":"c"})"}}) {
    SCOPED_TRACE(every);
    // Allowed margin: twice the text, 2 MiB. Storing 16 bytes per matched byte would use about 16
    // MiB.
    EXPECT_LT(encoding_bytes(every), encoding_bytes(none) + 2 * text.size());
  }
}

TEST(TokenizerConcurrency, EncodeFromManyThreadsAgrees) {
  Parts p;
  // Normalizers and pre-tokenizers that use Unicode tables and regular expressions, all running on
  // the same tokenizer from eight threads.
  p.normalizer = R"({"type":"Sequence","normalizers":[{"type":"NFKD"},{"type":"StripAccents"},{"type":"Lowercase"},)"
                 R"({"type":"Replace","pattern":{"Regex":"\\s+"},"content":" "}]})";
  p.pre_tokenizer = R"({"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"\\p{P}"},"behavior":"Isolated","invert":false},{"type":"WhitespaceSplit"}]})";
  Tokenizer t = load(p);
  std::vector<std::string> texts;
  // 64 different texts that differ only in a number. All of them contain accents, punctuation and
  // the special [MASK].
  for (int i = 0; i < 64; ++i) texts.push_back("Héllo, wörld " + std::to_string(i) + " unaffable [MASK] ab c");
  std::vector<std::vector<Ids>> results(8);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < results.size(); ++k) {
    threads.emplace_back([&, k] {
      for (int rep = 0; rep < 20; ++rep) {
        for (const std::string& s : texts) {
          auto e = t.encode(s, true);
          // Only the first of 20 passes is kept. The later passes just add concurrent calls; a
          // failed encode is kept as an empty list.
          if (rep == 0) results[k].push_back(e.ok() ? e->ids : Ids{});
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Every thread must have got the same ids as thread 0 for every text, in the same order.
  for (std::size_t k = 1; k < results.size(); ++k) EXPECT_EQ(results[k], results[0]);
  // The first text's ids begin with [CLS] 2, so thread 0's results are real encodings and not
  // empty lists from failures.
  EXPECT_EQ(results[0][0].front(), 2u);
}

}  // namespace
