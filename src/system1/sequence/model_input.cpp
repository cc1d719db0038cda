// Building the keth model's token row from a question and a state.
//
// Room is shared in a fixed order of priority. The option pieces come first: when they leave less
// than 16 ids of the header budget, each is cut to an equal share P (never below 4, so a marker
// keeps a few ids of its text). The header then takes what is left of the budget, at least 8 ids.
// The item takes whatever `max_len` still allows, from its end for conversation-like states (the
// latest turns matter most) and from its start otherwise. Lengths are compared in signed arithmetic
// so that pieces summing above the budget count as a shortfall rather than wrapping around.
//
// A row depends on its question only through the header's ids and the option pieces, so callers
// that build several rows (one per question of a call, or several orders of one question) may
// encode those once (`encode_question`, with a per-call memo of texts) and lay out each row from
// them; both paths share one layout routine and give the same rows. Everything before the item
// depends only on the question and the order: it is laid out once as a head, written only up to
// `max_len` (the cut would drop the rest), and each row copies it and adds its item. A row thus
// costs at most `max_len` ids and markers whatever the number of options, and the option cap, which
// must look at every presented option, is paid once per head instead of once per row. The memo keeps its texts end to
// end in one string and finds them through a small open-addressing table, so a lookup hashes the
// text once and a new text costs no allocation beyond the encoder's own.
#include "system1/sequence/model_input.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/string_hash.h"
#include "system1/sequence/json_text.h"

namespace selvarin::sequence {
namespace {

// The header's share of the budget that the option pieces must leave before they are cut.
constexpr std::int64_t kHeaderReserve = 16;
// Ids a cut option piece keeps at least: its marker and a few ids of its text.
constexpr std::int64_t kLeastPieceIds = 4;
// Ids the header keeps at least, however long the options.
constexpr std::int64_t kLeastHeaderIds = 8;

std::int64_t to_signed(std::uint64_t v) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(v, kMax));
}

// Division rounded towards minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

namespace {

// Appends `text` with every occurrence of `mask_token` replaced by one space.
void append_sanitised(std::string_view text, std::string_view mask_token, std::string& out) {
  // An empty mask text would match everywhere; such an encoder has nothing to protect against.
  if (mask_token.empty()) {
    out.append(text);
    return;
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(mask_token, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.push_back(' ');
    pos = hit + mask_token.size();
  }
  out.append(text.substr(pos));
}

// `text` itself when it holds no mask text (the usual case: no copy), otherwise its sanitised
// form written into `buffer`.
std::string_view sanitised_view(std::string_view text, std::string_view mask_token, std::string& buffer) {
  if (mask_token.empty() || text.find(mask_token) == std::string_view::npos) return text;
  buffer.clear();
  append_sanitised(text, mask_token, buffer);
  return buffer;
}

}  // namespace

std::string sanitise(std::string_view text, std::string_view mask_token) {
  std::string out;
  out.reserve(text.size());
  append_sanitised(text, mask_token, out);
  return out;
}

std::vector<std::uint32_t> option_piece(const TextEncoder& encoder, std::string_view text) {
  std::string spaced = " ";
  spaced.append(text);
  std::vector<std::uint32_t> ids = encoder.encode(spaced);
  std::vector<std::uint32_t> piece;
  const std::size_t kept = std::min(ids.size(), kOptionTextIds);
  piece.reserve(kept + 1);
  piece.push_back(encoder.mask_id());
  piece.insert(piece.end(), ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(kept));
  return piece;
}

std::vector<std::uint32_t> encode_item(const TextEncoder& encoder, const json::Value& item) {
  std::string rendered;
  std::string_view raw;
  if (const std::string* s = item.if_string()) {
    raw = *s;
  } else {
    render_json_value(item, rendered);
    raw = rendered;
  }
  std::string buffer;
  return encoder.encode(sanitised_view(raw, encoder.mask_token(), buffer));
}

namespace {

void header_text(const Question& question, std::string_view mask, std::string& text) {
  text.assign(kind_name(question.kind));
  text.append(" question: ");
  append_sanitised(question.instructions, mask, text);
}

void check_order(const std::vector<std::size_t>& order, std::size_t option_count) {
  for (std::size_t k : order) {
    if (k >= option_count) throw InvariantError("build_model_input: option index out of range");
  }
}

// Lays out the head from the header's ids and `count` presented options, `piece(j)` giving the ids
// of the j-th presented option's " {text}" (the marker and the cut to 48 ids are applied here): the
// option cap, the header room, then the ids up to `max_len`. The ids past `max_len` are never
// written, so a head costs its presented options once and holds at most `max_len` ids.
template <class Piece>
RowHead lay_out(const KethShape& shape, std::span<const std::uint32_t> header, std::size_t count, Piece piece,
                OptionOrder order, QuestionKind kind) {
  const TextEncoder& encoder = shape.encoder;
  RowHead head;
  head.kind = kind;
  head.order = std::move(order);

  // A piece is the marker and at most 48 text ids; when the pieces leave the header less than 16
  // ids of the budget, each is cut to its first `share` ids.
  std::size_t share = 1 + kOptionTextIds;
  const std::int64_t signed_budget = to_signed(shape.head_max_len);
  auto piece_sum = [&] {
    std::int64_t s = 0;
    for (std::size_t j = 0; j < count; ++j) s += static_cast<std::int64_t>(std::min(1 + piece(j).size(), share));
    return s;
  };
  std::int64_t total = piece_sum();
  if (signed_budget - total < kHeaderReserve) {
    const auto c = static_cast<std::int64_t>(std::max<std::size_t>(count, 1));
    const std::int64_t p = std::max<std::int64_t>(floor_div(signed_budget - kHeaderReserve, c), kLeastPieceIds);
    share = std::min(share, static_cast<std::size_t>(p));
    total = piece_sum();
  }

  const std::int64_t header_room = std::min<std::int64_t>(
      static_cast<std::int64_t>(header.size()), std::max<std::int64_t>(signed_budget - total, kLeastHeaderIds));
  header = header.first(static_cast<std::size_t>(header_room));

  // The row is cut at max_len, so nothing past it is written; the markers get room only for the
  // options that can start before it.
  const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(shape.max_len, SIZE_MAX));
  std::vector<std::uint32_t>& ids = head.ids;
  ids.reserve(std::min(limit, header.size() + static_cast<std::size_t>(total) + 2));
  head.markers.reserve(std::min(count, limit));
  auto append = [&](std::span<const std::uint32_t> part) {
    const std::size_t take = std::min(part.size(), limit - ids.size());
    ids.insert(ids.end(), part.begin(), part.begin() + static_cast<std::ptrdiff_t>(take));
  };
  auto push = [&](std::uint32_t id) {
    if (ids.size() < limit) ids.push_back(id);
  };
  push(encoder.cls_id());
  append(header);
  push(encoder.sep_id());
  for (std::size_t j = 0; j < count && ids.size() < limit; ++j) {
    head.markers.push_back(ids.size());
    ids.push_back(encoder.mask_id());
    const std::span<const std::uint32_t> text = piece(j);
    append(text.first(std::min(text.size(), share - 1)));
  }
  push(encoder.sep_id());
  return head;
}

}  // namespace

OptionOrder shared_order(std::vector<std::size_t> order) {
  return std::make_shared<const std::vector<std::size_t>>(std::move(order));
}

OptionOrder identity_order(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return shared_order(std::move(order));
}

EncodeMemo::EncodeMemo(const TextEncoder& encoder, std::size_t expected_texts) : encoder_(encoder) {
  // The hint only sizes the first allocations; a huge one is not trusted beyond a modest bound.
  const std::size_t expected = std::clamp<std::size_t>(expected_texts, 16, std::size_t{1} << 16);
  entries_.reserve(expected);
  texts_.reserve(expected * 24);
  std::size_t slots = 32;
  while (slots < expected * 2) slots *= 2;
  slots_.assign(slots, 0);
}

void EncodeMemo::grow_slots() {
  std::vector<std::uint32_t> slots(slots_.size() * 2, 0);
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    std::size_t s = entries_[i].hash & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = static_cast<std::uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

std::span<const std::uint32_t> EncodeMemo::encode(std::string_view text) {
  // The text is hashed once; a miss takes the empty slot the probe stopped at.
  const std::size_t hash = static_cast<std::size_t>(string_hash(text));
  const std::size_t mask = slots_.size() - 1;
  std::size_t s = hash & mask;
  while (slots_[s] != 0) {
    const Entry& e = entries_[slots_[s] - 1];
    if (e.hash == hash && std::string_view(texts_).substr(e.offset, e.size) == text) return e.ids;
    s = (s + 1) & mask;
  }
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max() - 1) {
    throw InvariantError("EncodeMemo: too many texts");
  }
  // Moving an entry moves its ids' buffer with it, so views handed out earlier stay valid when
  // `entries_` reallocates.
  entries_.push_back(Entry{hash, texts_.size(), text.size(), encoder_.encode(text)});
  texts_.append(text);
  slots_[s] = static_cast<std::uint32_t>(entries_.size());
  std::span<const std::uint32_t> ids = entries_.back().ids;
  if (entries_.size() * 2 > slots_.size()) grow_slots();
  return ids;
}

EncodedQuestion encode_question(EncodeMemo& memo, const Question& question) {
  const std::string_view mask = memo.encoder().mask_token();
  std::string& text = memo.text_;
  EncodedQuestion out;
  out.kind = question.kind;
  header_text(question, mask, text);
  out.header = memo.encode(text);
  const std::vector<std::string> texts = question.option_texts();
  out.options.reserve(texts.size());
  for (const std::string& option : texts) {
    text.assign(1, ' ');
    append_sanitised(option, mask, text);
    out.options.push_back(memo.encode(text));
  }
  return out;
}

EncodedQuestion pick_options(const EncodedQuestion& question, std::span<const std::size_t> indices) {
  EncodedQuestion picked;
  picked.kind = question.kind;
  picked.header = question.header;
  picked.options.reserve(indices.size());
  for (std::size_t i : indices) {
    if (i >= question.options.size()) throw InvariantError("pick_options: option index out of range");
    picked.options.push_back(question.options[i]);
  }
  return picked;
}

RowHead lay_out_head(const KethShape& shape, const EncodedQuestion& question, OptionOrder order) {
  if (!order) throw InvariantError("lay_out_head: no order");
  const std::vector<std::size_t>& presented = *order;
  check_order(presented, question.options.size());
  return lay_out(
      shape, question.header, presented.size(), [&](std::size_t j) { return question.options[presented[j]]; },
      std::move(order), question.kind);
}

KethInput build_model_input(const KethShape& shape, std::span<const std::uint32_t> item_ids, const RowHead& head,
                            bool keep_tail) {
  KethInput row;
  row.markers = head.markers;
  row.order = head.order;
  row.kind = head.kind;
  const std::uint64_t max_len = shape.max_len;
  if (head.ids.size() >= max_len) {
    // The head alone fills the row: no item ids, and the closing separator falls to the cut.
    row.ids = head.ids;
    return row;
  }
  // One slot stays free for the closing separator.
  const std::uint64_t room = max_len - (head.ids.size() + 1);
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, item_ids.size()));
  std::vector<std::uint32_t>& ids = row.ids;
  ids.reserve(head.ids.size() + take + 1);
  ids.insert(ids.end(), head.ids.begin(), head.ids.end());
  if (keep_tail) {
    ids.insert(ids.end(), item_ids.end() - static_cast<std::ptrdiff_t>(take), item_ids.end());
  } else {
    ids.insert(ids.end(), item_ids.begin(), item_ids.begin() + static_cast<std::ptrdiff_t>(take));
  }
  ids.push_back(shape.encoder.sep_id());
  return row;
}

KethInput build_model_input(const KethShape& shape, const json::Value& item, const Question& question,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail) {
  const TextEncoder& encoder = shape.encoder;
  const std::vector<std::uint32_t> item_ids = encode_item(encoder, item);
  const std::string_view mask = encoder.mask_token();
  const std::vector<std::string> option_texts = question.option_texts();
  OptionOrder presented = order ? shared_order(std::vector<std::size_t>(order->begin(), order->end()))
                                : identity_order(option_texts.size());
  check_order(*presented, option_texts.size());

  std::string text;
  header_text(question, mask, text);
  const std::vector<std::uint32_t> header = encoder.encode(text);
  std::vector<std::vector<std::uint32_t>> texts;
  texts.reserve(presented->size());
  for (std::size_t k : *presented) {
    text.assign(1, ' ');
    append_sanitised(option_texts[k], mask, text);
    texts.push_back(encoder.encode(text));
  }
  const RowHead head = lay_out(
      shape, header, texts.size(), [&](std::size_t j) { return std::span<const std::uint32_t>(texts[j]); },
      std::move(presented), question.kind);
  return build_model_input(shape, item_ids, head, keep_tail);
}

KethInput build_model_input(const KethShape& shape, std::span<const std::uint32_t> item_ids,
                            const EncodedQuestion& question, std::optional<std::span<const std::size_t>> order,
                            bool keep_tail) {
  OptionOrder presented = order ? shared_order(std::vector<std::size_t>(order->begin(), order->end()))
                                : identity_order(question.options.size());
  return build_model_input(shape, item_ids, lay_out_head(shape, question, std::move(presented)), keep_tail);
}

}  // namespace selvarin::sequence
