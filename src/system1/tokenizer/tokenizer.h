// Tokenizer: a loader and encoder for the `tokenizer.json` description of transformer tokenizers.
//
// A `Tokenizer` is built whole from the JSON text (normalizer, pre-tokenizer, model, post-processor,
// added tokens, truncation and padding sections) and is read-only afterwards, except for the two
// configuration calls `set_truncation`/`no_truncation` and `set_padding`/`no_padding`, which are
// meant to be made once right after loading, before the tokenizer is shared.
//
// Encoding a text runs: added-token extraction, normalisation, pre-tokenisation, the vocabulary
// model, truncation, the post-processor's special tokens (when asked for) and padding. The ids and
// type ids equal those of the reference `tokenizers` package for the components we support:
//   normalizers:     BertNormalizer, Lowercase, NFC, NFD, NFKC, NFKD, StripAccents, Strip, Replace,
//                    Prepend, Precompiled, Sequence
//   pre-tokenizers:  BertPreTokenizer, Whitespace, WhitespaceSplit, ByteLevel, Metaspace, Split,
//                    Punctuation, Digits, Sequence
//   models:          WordPiece, BPE (byte-level, byte fallback), Unigram
//   post-processors: TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevel, Sequence
// Any other component type fails the load. The "decoder" section is not read (we never decode).
// Added-token ids are those the reference assigns: the model's id for a text the model knows, else
// the next id after the vocabulary. Characters first assigned after our ICU's Unicode version may
// be classified differently from the reference (today: those new in Unicode 16).
//
// Errors: every failure is a plain message of our own (no prefix); callers that report load
// failures as model errors add their "tokenizer: " prefix themselves. Normalising may make a text
// at most 16 times its size plus 1 MiB long (the stretches between added tokens together; an
// added token's content alike, at load): a description whose normalizer would grow text past that
// fails the encode (or the load) with "normalizing would grow the text past N bytes (...)".
//
// Thread safety: `encode`, `encode_ids` and the lookups are const and touch no shared mutable state
// (their working buffers belong to the call; no thread-local storage, which the C runtime
// allocates at a thread's first use and cannot fail gracefully), so any number of threads may call
// them at once on one Tokenizer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace selvarin::tokenizer {

template <class T>
using Result = selvarin::Expected<T, std::string>;

// The encoding of one text. All four vectors have the same length.
struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint32_t> attention_mask;  // 1 for a token of the text or a special token, 0 for padding
  std::vector<std::string> tokens;            // the vocabulary text of each id
};

enum class TruncationDirection : std::uint8_t { Right, Left };
enum class TruncationStrategy : std::uint8_t { LongestFirst, OnlyFirst, OnlySecond };

struct TruncationParams {
  std::size_t max_length = 512;
  std::size_t stride = 0;  // only shapes overflow windows, which we do not return
  TruncationStrategy strategy = TruncationStrategy::LongestFirst;
  TruncationDirection direction = TruncationDirection::Right;
};

enum class PaddingDirection : std::uint8_t { Right, Left };

struct PaddingParams {
  // nullopt: pad to the encoding's own length (a batch of one); otherwise pad up to this length.
  std::optional<std::size_t> fixed_length;
  PaddingDirection direction = PaddingDirection::Right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

class Tokenizer {
 public:
  // Reads a tokenizer.json file; an unreadable file or an invalid description is an error.
  static Result<Tokenizer> from_file(const std::string& path);
  // Builds a tokenizer from the JSON text of a tokenizer.json description.
  static Result<Tokenizer> from_json_text(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Encodes one text. With `add_special_tokens` the post-processor's template adds its special
  // tokens (and they count towards the truncation length). Fails only on text that is not UTF-8
  // or on a truncation setting that cannot apply to a single text.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens) const;

  // The ids of `encode(text, add_special_tokens)` and nothing else, written over `out` (which keeps
  // its capacity, so a caller that reuses one vector allocates nothing in the steady state). Fails
  // exactly when `encode` fails, and then leaves `out` empty. Skips the token texts, type ids and
  // attention mask, which makes it the cheaper call for callers that only need the ids.
  Result<void> encode_ids(std::string_view text, bool add_special_tokens, std::vector<std::uint32_t>& out) const;

  // The id of a token text: added tokens first, then the model's vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  // The text of an id (added tokens first, then the vocabulary).
  std::optional<std::string> id_to_token(std::uint32_t id) const;

  // Truncation to at most `max_length` tokens, special tokens included; stride 0, longest-first,
  // tokens cut from the end.
  void set_truncation(std::size_t max_length);
  void set_truncation(const TruncationParams& params);
  void no_truncation();
  const std::optional<TruncationParams>& truncation() const;

  void set_padding(const PaddingParams& params);
  void no_padding();
  const std::optional<PaddingParams>& padding() const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace selvarin::tokenizer
