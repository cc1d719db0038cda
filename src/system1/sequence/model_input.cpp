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
// them; both paths share one layout routine and give the same rows. The memo keeps its texts end to
// end in one string and finds them through a small open-addressing table, so a lookup hashes the
// text once and a new text costs no allocation beyond the encoder's own.
#include "system1/sequence/model_input.h"

#include <algorithm>
#include <limits>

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

std::vector<std::size_t> identity_order(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// Lays out the row from the header's ids and, in presentation order, the ids of each option's
// " {text}" (the marker and the cut to 48 ids are applied here), then applies the option cap, the
// header room, the item room and the final cut.
KethInput assemble(const KethShape& shape, std::span<const std::uint32_t> header,
                   std::span<const std::span<const std::uint32_t>> options, std::span<const std::uint32_t> item_ids,
                   std::vector<std::size_t> order, QuestionKind kind, bool keep_tail) {
  const TextEncoder& encoder = shape.encoder;
  const std::uint64_t max_len = shape.max_len;
  KethInput row;
  row.kind = kind;
  row.order = std::move(order);

  // A piece is the marker and at most 48 text ids; when the pieces leave the header less than 16
  // ids of the budget, each is cut to its first `share` ids.
  std::size_t share = 1 + kOptionTextIds;
  const std::int64_t signed_budget = to_signed(shape.head_max_len);
  auto piece_sum = [&] {
    std::int64_t s = 0;
    for (const auto& o : options) s += static_cast<std::int64_t>(std::min(1 + o.size(), share));
    return s;
  };
  std::int64_t total = piece_sum();
  if (signed_budget - total < kHeaderReserve) {
    const auto c = static_cast<std::int64_t>(std::max<std::size_t>(options.size(), 1));
    const std::int64_t p = std::max<std::int64_t>(floor_div(signed_budget - kHeaderReserve, c), kLeastPieceIds);
    share = std::min(share, static_cast<std::size_t>(p));
    total = piece_sum();
  }

  const std::int64_t header_room = std::min<std::int64_t>(
      static_cast<std::int64_t>(header.size()), std::max<std::int64_t>(signed_budget - total, kLeastHeaderIds));
  header = header.first(static_cast<std::size_t>(header_room));

  std::vector<std::uint32_t>& ids = row.ids;
  const std::size_t natural = header.size() + static_cast<std::size_t>(total) + item_ids.size() + 3;
  ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_len, natural)));
  ids.push_back(encoder.cls_id());
  ids.insert(ids.end(), header.begin(), header.end());
  ids.push_back(encoder.sep_id());
  row.markers.reserve(options.size());
  for (const auto& o : options) {
    row.markers.push_back(ids.size());
    ids.push_back(encoder.mask_id());
    ids.insert(ids.end(), o.begin(), o.begin() + static_cast<std::ptrdiff_t>(std::min(o.size(), share - 1)));
  }
  ids.push_back(encoder.sep_id());

  // One slot stays free for the closing separator.
  const std::uint64_t used = ids.size() + 1;
  const std::uint64_t room = max_len > used ? max_len - used : 0;
  const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, item_ids.size()));
  if (keep_tail) {
    ids.insert(ids.end(), item_ids.end() - static_cast<std::ptrdiff_t>(take), item_ids.end());
  } else {
    ids.insert(ids.end(), item_ids.begin(), item_ids.begin() + static_cast<std::ptrdiff_t>(take));
  }
  ids.push_back(encoder.sep_id());

  if (ids.size() > max_len) {
    ids.resize(static_cast<std::size_t>(max_len));
    while (!row.markers.empty() && row.markers.back() >= max_len) row.markers.pop_back();
  }
  return row;
}

}  // namespace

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

KethInput build_model_input(const KethShape& shape, const json::Value& item, const Question& question,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail) {
  const TextEncoder& encoder = shape.encoder;
  const std::vector<std::uint32_t> item_ids = encode_item(encoder, item);
  const std::string_view mask = encoder.mask_token();
  const std::vector<std::string> option_texts = question.option_texts();
  std::vector<std::size_t> presented =
      order ? std::vector<std::size_t>(order->begin(), order->end()) : identity_order(option_texts.size());

  std::string text;
  header_text(question, mask, text);
  const std::vector<std::uint32_t> header = encoder.encode(text);
  std::vector<std::vector<std::uint32_t>> texts;
  texts.reserve(presented.size());
  for (std::size_t k : presented) {
    if (k >= option_texts.size()) throw InvariantError("build_model_input: option index out of range");
    text.assign(1, ' ');
    append_sanitised(option_texts[k], mask, text);
    texts.push_back(encoder.encode(text));
  }
  const std::vector<std::span<const std::uint32_t>> views(texts.begin(), texts.end());
  return assemble(shape, header, views, item_ids, std::move(presented), question.kind, keep_tail);
}

KethInput build_model_input(const KethShape& shape, std::span<const std::uint32_t> item_ids,
                            const EncodedQuestion& question, std::optional<std::span<const std::size_t>> order,
                            bool keep_tail) {
  if (!order) {
    // Options in their own order: the question's views are the presented pieces as they are.
    return assemble(shape, question.header, question.options, item_ids, identity_order(question.options.size()),
                    question.kind, keep_tail);
  }
  std::vector<std::size_t> presented(order->begin(), order->end());
  std::vector<std::span<const std::uint32_t>> views;
  views.reserve(presented.size());
  for (std::size_t k : presented) {
    if (k >= question.options.size()) throw InvariantError("build_model_input: option index out of range");
    views.push_back(question.options[k]);
  }
  return assemble(shape, question.header, views, item_ids, std::move(presented), question.kind, keep_tail);
}

}  // namespace selvarin::sequence
