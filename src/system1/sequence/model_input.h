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
// Thread safety: pure functions of their inputs (the encoder is only read).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "system1/runtime/text_encoder.h"
#include "system1/sequence/question.h"

namespace selvarin::sequence {

// One model input row.
struct KethInput {
  std::vector<std::uint32_t> ids;  // never longer than the max_len it was built with
  // Position in `ids` of each presented option's marker, in presentation order; may lack the
  // last options when they did not fit.
  std::vector<std::size_t> markers;
  std::vector<std::size_t> order;  // option indices in presentation order
  QuestionKind kind = QuestionKind::Choice;
};

// Longest run of option-text ids kept after a marker.
inline constexpr std::size_t kOptionTextIds = 48;

// `text` with every occurrence of `mask_token` (left to right, no overlaps) replaced by one space.
std::string sanitise(std::string_view text, std::string_view mask_token);

// The tokens of one presented option: the mask id, then the first 48 ids of " {text}" (`text`
// already sanitised).
std::vector<std::uint32_t> option_piece(const runtime::TextEncoder& encoder, std::string_view text);

// The item's ids as the row builder takes them: a JSON string unchanged, any other value as its
// `render_json_value` text, sanitised, then encoded. Callers that build several rows for one state
// encode it once and use the overload below.
std::vector<std::uint32_t> encode_item(const runtime::TextEncoder& encoder, const json::Value& item);

// Builds the row. `order` absent means 0, 1, ..., n-1; every index must be below the question's
// option count (the callers guarantee it). `budget` is the header budget (head_max_len).
KethInput build_model_input(const runtime::TextEncoder& encoder, const json::Value& item,
                            const Question& question, std::uint64_t max_len, std::uint64_t budget,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail);
// The same from the item's ids (`encode_item`).
KethInput build_model_input(const runtime::TextEncoder& encoder, std::span<const std::uint32_t> item_ids,
                            const Question& question, std::uint64_t max_len, std::uint64_t budget,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail);

}  // namespace selvarin::sequence
