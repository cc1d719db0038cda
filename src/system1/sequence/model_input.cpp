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
// them; both paths share one layout routine and give the same rows.
#include "system1/sequence/model_input.h"

#include <algorithm>
#include <limits>

#include "core/error.h"
#include "system1/sequence/json_text.h"

namespace selvarin::sequence {
namespace {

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

std::string sanitise(std::string_view text, std::string_view mask_token) {
  // An empty mask text would match everywhere; such an encoder has nothing to protect against.
  if (mask_token.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(mask_token, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.push_back(' ');
    pos = hit + mask_token.size();
  }
  out.append(text.substr(pos));
  return out;
}

std::vector<std::uint32_t> option_piece(const runtime::TextEncoder& encoder, std::string_view text) {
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

std::vector<std::uint32_t> encode_item(const runtime::TextEncoder& encoder, const json::Value& item) {
  const std::string raw = item.is_string() ? item.as_string() : render_json_value(item);
  return encoder.encode(sanitise(raw, encoder.mask_token()));
}

KethInput build_model_input(const runtime::TextEncoder& encoder, const json::Value& item,
                            const Question& question, std::uint64_t max_len, std::uint64_t budget,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail) {
  const std::vector<std::uint32_t> item_ids = encode_item(encoder, item);
  return build_model_input(encoder, item_ids, question, max_len, budget, order, keep_tail);
}

namespace {

std::string header_text(const Question& question, std::string_view mask) {
  std::string text(kind_name(question.kind));
  text.append(" question: ");
  text.append(sanitise(question.instructions, mask));
  return text;
}

std::vector<std::size_t> identity_order(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

// Lays out the row from the header's ids and, in presentation order, the ids of each option's
// " {text}" (the marker and the cut to 48 ids are applied here), then applies the option cap, the
// header room, the item room and the final cut.
KethInput assemble(const runtime::TextEncoder& encoder, std::span<const std::uint32_t> header,
                   std::span<const std::span<const std::uint32_t>> options, std::span<const std::uint32_t> item_ids,
                   std::vector<std::size_t> order, QuestionKind kind, std::uint64_t max_len, std::uint64_t budget,
                   bool keep_tail) {
  KethInput row;
  row.kind = kind;
  row.order = std::move(order);

  // A piece is the marker and at most 48 text ids; when the pieces leave the header less than 16
  // ids of the budget, each is cut to its first `share` ids.
  std::size_t share = 1 + kOptionTextIds;
  const std::int64_t signed_budget = to_signed(budget);
  auto piece_sum = [&] {
    std::int64_t s = 0;
    for (const auto& o : options) s += static_cast<std::int64_t>(std::min(1 + o.size(), share));
    return s;
  };
  std::int64_t total = piece_sum();
  if (signed_budget - total < 16) {
    const auto c = static_cast<std::int64_t>(std::max<std::size_t>(options.size(), 1));
    const std::int64_t p = std::max<std::int64_t>(floor_div(signed_budget - 16, c), 4);
    share = std::min(share, static_cast<std::size_t>(p));
    total = piece_sum();
  }

  const std::int64_t header_room = std::min<std::int64_t>(
      static_cast<std::int64_t>(header.size()), std::max<std::int64_t>(signed_budget - total, 8));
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

std::span<const std::uint32_t> EncodeMemo::encode(std::string_view text) {
  auto it = done_.find(text);
  if (it == done_.end()) it = done_.emplace(std::string(text), encoder_.encode(text)).first;
  return it->second;
}

EncodedQuestion encode_question(EncodeMemo& memo, const Question& question) {
  const std::string_view mask = memo.encoder().mask_token();
  EncodedQuestion out;
  out.kind = question.kind;
  out.header = memo.encode(header_text(question, mask));
  const std::vector<std::string> texts = question.option_texts();
  out.options.reserve(texts.size());
  std::string spaced;
  for (const std::string& text : texts) {
    spaced.assign(1, ' ');
    spaced.append(sanitise(text, mask));
    out.options.push_back(memo.encode(spaced));
  }
  return out;
}

KethInput build_model_input(const runtime::TextEncoder& encoder, std::span<const std::uint32_t> item_ids,
                            const Question& question, std::uint64_t max_len, std::uint64_t budget,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail) {
  const std::string_view mask = encoder.mask_token();
  const std::vector<std::string> option_texts = question.option_texts();
  std::vector<std::size_t> presented =
      order ? std::vector<std::size_t>(order->begin(), order->end()) : identity_order(option_texts.size());

  const std::vector<std::uint32_t> header = encoder.encode(header_text(question, mask));
  std::vector<std::vector<std::uint32_t>> texts;
  texts.reserve(presented.size());
  for (std::size_t k : presented) {
    if (k >= option_texts.size()) throw InvariantError("build_model_input: option index out of range");
    std::string spaced = " ";
    spaced.append(sanitise(option_texts[k], mask));
    texts.push_back(encoder.encode(spaced));
  }
  const std::vector<std::span<const std::uint32_t>> views(texts.begin(), texts.end());
  return assemble(encoder, header, views, item_ids, std::move(presented), question.kind, max_len, budget, keep_tail);
}

KethInput build_model_input(const runtime::TextEncoder& encoder, std::span<const std::uint32_t> item_ids,
                            const EncodedQuestion& question, std::uint64_t max_len, std::uint64_t budget,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail) {
  std::vector<std::size_t> presented =
      order ? std::vector<std::size_t>(order->begin(), order->end()) : identity_order(question.options.size());
  std::vector<std::span<const std::uint32_t>> views;
  views.reserve(presented.size());
  for (std::size_t k : presented) {
    if (k >= question.options.size()) throw InvariantError("build_model_input: option index out of range");
    views.push_back(question.options[k]);
  }
  return assemble(encoder, question.header, views, item_ids, std::move(presented), question.kind, max_len, budget,
                  keep_tail);
}

}  // namespace selvarin::sequence
