// The keth model's input row: [cls] header [sep] ([mask] option)... [sep] item [sep].
//
// `build_model_input` turns a question, a state and two limits into one `KethInput`. The header is
// "{kind} question: {instructions}"; every presented option contributes its marker (the mask id)
// followed by at most 48 ids of " {option text}"; the item is the state's text. When the row is too
// long, option pieces are capped first (governed by the header budget), then the header, then the
// item (governed by `max_len`), and a final cut at `max_len` drops the markers beyond it, so a caller
// may see fewer markers than options. Every occurrence of the mask token's text in user text is
// replaced by a space before encoding, so user text can never produce a marker.
//
// Several rows of one call (the questions of a `predict`, other orders of one question) can share
// their encodings: `encode_question` encodes a question's header and option texts once, through an
// `EncodeMemo` that also encodes a text met again only once, and `build_model_input` lays out each
// row from the result; the rows are the same as those built from the question directly. Rows that
// present one question alike share more: everything before the item (`RowHead`, laid out once by
// `lay_out_head`) and the presentation order (`OptionOrder`), so a row costs its own ids, at most
// `max_len`, however many options the question has.
//
// Thread safety: the functions are pure (the encoder is only read); an `EncodeMemo`, and the
// `EncodedQuestion`s that view into it, belong to one thread. Rows and heads are values; the order
// they share is immutable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "system1/sequence/question.h"
#include "system1/sequence/text_encoder.h"

namespace selvarin::sequence {

// Option indices in presentation order. Immutable and shared by every row that presents its
// question alike, so many rows of a question with many options hold one list between them.
using OptionOrder = std::shared_ptr<const std::vector<std::size_t>>;

// `order` as a shared list; the identity 0, 1, ..., n-1.
OptionOrder shared_order(std::vector<std::size_t> order);
OptionOrder identity_order(std::size_t n);

// One model input row.
struct KethInput {
  std::vector<std::uint32_t> ids;  // never longer than the max_len it was built with
  // Position in `ids` of each presented option's marker, in presentation order; may lack the
  // last options when they did not fit. Never holds room for more markers than fit.
  std::vector<std::size_t> markers;
  OptionOrder order;  // option indices in presentation order; set in every built row
  QuestionKind kind = QuestionKind::Choice;
};

// Longest run of option-text ids kept after a marker.
inline constexpr std::size_t kOptionTextIds = 48;

// `text` with every occurrence of `mask_token` (left to right, no overlaps) replaced by one space.
std::string sanitise(std::string_view text, std::string_view mask_token);

// The tokens of one presented option: the mask id, then the first 48 ids of " {text}" (`text`
// already sanitised).
std::vector<std::uint32_t> option_piece(const TextEncoder& encoder, std::string_view text);

// The item's ids as the row builder takes them: a JSON string unchanged, any other value as its
// `render_json_value` text, sanitised, then encoded. Callers that build several rows for one state
// encode it once and build each row from the ids.
std::vector<std::uint32_t> encode_item(const TextEncoder& encoder, const json::Value& item);

struct EncodedQuestion;

// The encodings of one call, by text: a text met again (the default option texts of several noul
// questions, a label two questions share) is encoded once. The tokenizer is a pure function of the
// text, so rows come out exactly as without the memo. Not thread-safe: one memo per call and thread.
class EncodeMemo {
 public:
  // `expected_texts` sizes the memo for that many lookups up front (it grows past it as needed).
  explicit EncodeMemo(const TextEncoder& encoder, std::size_t expected_texts = 0);
  EncodeMemo(const EncodeMemo&) = delete;
  EncodeMemo& operator=(const EncodeMemo&) = delete;

  // The encoder's ids of `text`, valid for the memo's life.
  std::span<const std::uint32_t> encode(std::string_view text);
  const TextEncoder& encoder() const { return encoder_; }

 private:
  friend EncodedQuestion encode_question(EncodeMemo& memo, const Question& question);

  struct Entry {
    std::size_t hash = 0;
    std::size_t offset = 0;  // the text is texts_[offset, offset + size)
    std::size_t size = 0;
    std::vector<std::uint32_t> ids;  // its buffer never moves, so views stay valid as entries grow
  };
  void grow_slots();

  const TextEncoder& encoder_;
  std::vector<Entry> entries_;
  std::string texts_;  // every text met, end to end
  // Open-addressing index over `entries_`: 0 is empty, otherwise the entry's position plus one.
  // Its size is a power of two, kept at least twice the number of entries.
  std::vector<std::uint32_t> slots_;
  std::string text_;  // reused to form the texts `encode_question` encodes
};

// What a question's rows share whatever the item and the presentation order: the ids of the header
// (not yet cut to the budget) and of every option's " {text}" (the piece without its marker, not yet
// cut to 48), by option index. The views point into the memo that encoded them and live as long as
// it does. Callers that build several rows (the questions of one call, other orders of one
// question) encode once with `encode_question` and lay out each row from the result.
struct EncodedQuestion {
  QuestionKind kind = QuestionKind::Choice;
  std::span<const std::uint32_t> header;
  std::vector<std::span<const std::uint32_t>> options;
};

EncodedQuestion encode_question(EncodeMemo& memo, const Question& question);

// The encodings of `question.with_options(indices)` of a choice question, taken from those of the
// whole question without copying it: a choice option's text does not depend on its position, so
// option j of the result is option indices[j] of `question`. Costs the picked options only. Every
// index must be below the option count (InvariantError otherwise).
EncodedQuestion pick_options(const EncodedQuestion& question, std::span<const std::size_t> indices);

// What every row of one model shares: the encoder and the two length limits. `max_len` bounds the
// whole row; `head_max_len` is the header budget that governs the option cap and the header room.
struct KethShape {
  const TextEncoder& encoder;
  std::uint64_t max_len = 512;
  std::uint64_t head_max_len = 192;
};

// The part of a row that does not depend on its item: [cls] header [sep] ([mask] option)... [sep]
// after the option cap and the header room, cut at `max_len` like the row, with its markers, the
// presentation order and the kind. Rows of one question and order differ only after it.
struct RowHead {
  std::vector<std::uint32_t> ids;    // at most max_len
  std::vector<std::size_t> markers;  // the markers among `ids`
  OptionOrder order;
  QuestionKind kind = QuestionKind::Choice;
};

// The head of the rows that present `question`'s options in `order` (every index below the option
// count, else InvariantError). Costs the presented options once and holds at most `max_len` ids.
RowHead lay_out_head(const KethShape& shape, const EncodedQuestion& question, OptionOrder order);

// Builds the row. `order` absent means 0, 1, ..., n-1; every index must be below the question's
// option count (the callers guarantee it). `keep_tail` keeps the end of the item's ids when they do
// not fit (the callers pass it for states that are JSON arrays), otherwise their start.
KethInput build_model_input(const KethShape& shape, const json::Value& item, const Question& question,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail);
// The same from the item's ids (`encode_item`) and the question's encodings (`encode_question`),
// for callers that build several rows; `shape.encoder` must be the memo's own.
KethInput build_model_input(const KethShape& shape, std::span<const std::uint32_t> item_ids,
                            const EncodedQuestion& question, std::optional<std::span<const std::size_t>> order,
                            bool keep_tail);
// The same from a head laid out with `shape` (`lay_out_head`): the head, then as many of the item's
// ids as `max_len` leaves and the closing separator. Costs the row's own ids only.
KethInput build_model_input(const KethShape& shape, std::span<const std::uint32_t> item_ids, const RowHead& head,
                            bool keep_tail);

}  // namespace selvarin::sequence
