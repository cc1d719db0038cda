// Internal interfaces of the tokenizer's pipeline stages and the builders that read them from the
// parsed tokenizer.json. Every component is immutable once built; all methods are const.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/string_hash.h"
#include "json/record.h"
#include "json/value.h"
#include "system1/tokenizer/tokenizer.h"

namespace selvarin::tokenizer::detail {

// Hash (seeded per process: vocabularies come from files) and equality that let maps keyed by
// std::string be probed with a string_view.
using StringHash = selvarin::StringHash;
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using Vocab = std::unordered_map<std::string, std::uint32_t, StringHash, StringEq>;

// How long normalising may make a text: 16 times its size plus 1 MiB. Normalizers can multiply a
// text (a chain of Replace steps each turning one character into many grows it exponentially), so
// they work against this bound and give up on the text before they would pass it.
inline constexpr std::size_t kNormalizedGrowth = 16;
inline constexpr std::size_t kNormalizedSlack = std::size_t{1} << 20;
std::size_t normalized_size_limit(std::size_t input_size);
// "normalizing would grow the text past {limit} bytes (16 times its size plus 1048576 bytes)".
std::string normalized_too_long(std::size_t limit);

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Rewrites `s` (valid UTF-8) in place; the result is valid UTF-8. `anchored` tells whether the
  // text still begins with what began the input: a normalizer that drops the first character (or
  // replaces a run of several characters at the start) clears it. A "first"-scheme Metaspace only
  // prefixes anchored text, as the reference does (it looks at the original offset of the start).
  // Returns false, leaving `s` valid UTF-8 but otherwise unspecified, when the result would be
  // longer than `limit` bytes; a step never builds much more than `limit` bytes before it knows.
  virtual bool normalize(std::string& s, bool& anchored, std::size_t limit) const = 0;
  bool normalize(std::string& s, std::size_t limit) const {
    bool unused = true;
    return normalize(s, unused, limit);
  }
};

// One piece of pre-tokenised text. `at_start` marks a piece that begins the whole input, which
// decides whether a "first"-scheme Metaspace adds its prefix.
struct Split {
  std::string text;
  bool at_start = false;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Replaces every split by its sub-pieces, in order; empty pieces are dropped.
  virtual void pre_tokenize(std::vector<Split>& splits) const = 0;
};

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one pre-tokenised piece; fails only on a vocabulary that lacks its
  // unknown token when one is needed.
  virtual Result<std::monostate> tokenize(std::string_view piece, std::vector<std::uint32_t>& out) const = 0;
  virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  virtual const std::string* id_to_token(std::uint32_t id) const = 0;
  // The number of vocabulary entries (distinct texts for WordPiece and BPE, pieces for Unigram).
  virtual std::size_t vocab_size() const = 0;
};

// The ids, type ids and token texts of an encoding under construction.
struct Pieces {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<const std::string*> texts;  // nullptr: look the id up in the vocabularies
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many special tokens `process` adds to a single sequence.
  virtual std::size_t added_tokens() const = 0;
  // Sets the type ids of the sequence and, with `add_special_tokens`, adds the special tokens.
  virtual void process(Pieces& p, bool add_special_tokens) const = 0;
  // The ids `process` would leave, for a caller that wants nothing else: adds the special tokens
  // to `ids` in place.
  virtual void add_special_ids(std::vector<std::uint32_t>& ids) const = 0;
};

struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// A found added token: [start, end) in the searched text, and its id.
struct AddedMatch {
  std::size_t start;
  std::size_t end;
  std::uint32_t id;
};

// The added tokens and the two matchers over them: tokens matched on the raw input
// (`normalized` false) and tokens matched on normalised text (their content normalised too).
class AddedVocabulary {
 public:
  AddedVocabulary() = default;
  // Fails when normalising a token's content would pass its size bound.
  static Result<AddedVocabulary> build(std::vector<AddedToken> tokens, const Normalizer* normalizer);

  // Leftmost-longest, non-overlapping matches in `text`, with the single-word, lstrip and rstrip
  // rules applied. `normalized_pass` selects which tokens are searched.
  void find(std::string_view text, bool normalized_pass, std::vector<AddedMatch>& out) const;

  bool empty(bool normalized_pass) const { return normalized_pass ? norm_.nodes.size() <= 1 : raw_.nodes.size() <= 1; }
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  const std::string* id_to_token(std::uint32_t id) const;

 private:
  struct Trie {
    struct Node {
      std::vector<std::pair<unsigned char, std::uint32_t>> next;  // sorted by byte
      std::int32_t token = -1;                                    // index into tokens_
    };
    std::vector<Node> nodes{Node{}};
    bool first_byte[256] = {};
    void insert(std::string_view key, std::int32_t token);
  };
  void find_in(const Trie& trie, std::string_view text, std::vector<AddedMatch>& out) const;

  std::vector<AddedToken> tokens_;
  Vocab by_content_;
  std::unordered_map<std::uint32_t, std::uint32_t> by_id_;  // id -> index into tokens_
  Trie raw_;
  Trie norm_;
};

// Builders: each reads one section of tokenizer.json (an object with a "type" member).
Result<std::unique_ptr<Normalizer>> build_normalizer(const json::Value& v);
Result<std::unique_ptr<PreTokenizer>> build_pre_tokenizer(const json::Value& v);
Result<std::unique_ptr<Model>> build_model(const json::Value& v);
Result<std::unique_ptr<PostProcessor>> build_post_processor(const json::Value& v);

// Small readers shared by the builders; `what` names the section in messages.
Result<std::string> read_string(const json::Value& obj, std::string_view key, std::string_view what);
Result<std::optional<std::string>> read_opt_string(const json::Value& obj, std::string_view key,
                                                   std::string_view what);
Result<bool> read_bool(const json::Value& obj, std::string_view key, bool fallback, std::string_view what);
Result<std::uint64_t> read_uint(const json::Value& obj, std::string_view key, std::string_view what);

// Splits `text` at the byte ranges in `matches` (sorted, non-overlapping) according to a delimiter
// behaviour; used by Split, Punctuation and Digits.
enum class SplitBehavior : std::uint8_t { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };
Result<SplitBehavior> parse_behavior(const json::Value& obj, std::string_view what);
void split_by_matches(const Split& in, const std::vector<std::pair<std::size_t, std::size_t>>& matches,
                      SplitBehavior behavior, std::vector<Split>& out);

}  // namespace selvarin::tokenizer::detail
