// Building the keth model's token row from a question and a state.
//
// Room is shared in a fixed order of priority. The option pieces come first: when they leave less
// than 16 ids of the header budget, each is cut to an equal share P (never below 4, so a marker
// keeps a few ids of its text). The header then takes what is left of the budget, at least 8 ids.
// The item takes whatever `max_len` still allows, from its end for conversation-like states (the
// latest turns matter most) and from its start otherwise. Lengths are compared in signed arithmetic
// so that pieces summing above the budget count as a shortfall rather than wrapping around.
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

KethInput build_model_input(const runtime::TextEncoder& encoder, std::span<const std::uint32_t> item_ids,
                            const Question& question, std::uint64_t max_len, std::uint64_t budget,
                            std::optional<std::span<const std::size_t>> order, bool keep_tail) {
  const std::string_view mask = encoder.mask_token();
  const std::vector<std::string> option_texts = question.option_texts();

  KethInput row;
  row.kind = question.kind;
  if (order) {
    row.order.assign(order->begin(), order->end());
  } else {
    row.order.resize(option_texts.size());
    for (std::size_t i = 0; i < option_texts.size(); ++i) row.order[i] = i;
  }

  std::string header_text(kind_name(question.kind));
  header_text.append(" question: ");
  header_text.append(sanitise(question.instructions, mask));
  std::vector<std::uint32_t> header = encoder.encode(header_text);

  std::vector<std::vector<std::uint32_t>> pieces;
  pieces.reserve(row.order.size());
  for (std::size_t k : row.order) {
    if (k >= option_texts.size()) throw InvariantError("build_model_input: option index out of range");
    pieces.push_back(option_piece(encoder, sanitise(option_texts[k], mask)));
  }

  const std::int64_t signed_budget = to_signed(budget);
  auto piece_sum = [&] {
    std::int64_t s = 0;
    for (const auto& p : pieces) s += static_cast<std::int64_t>(p.size());
    return s;
  };
  std::int64_t total = piece_sum();
  if (signed_budget - total < 16) {
    const auto c = static_cast<std::int64_t>(std::max<std::size_t>(pieces.size(), 1));
    const std::int64_t share = std::max<std::int64_t>(floor_div(signed_budget - 16, c), 4);
    for (auto& p : pieces) {
      if (static_cast<std::int64_t>(p.size()) > share) p.resize(static_cast<std::size_t>(share));
    }
    total = piece_sum();
  }

  const std::int64_t header_room = std::min<std::int64_t>(
      static_cast<std::int64_t>(header.size()), std::max<std::int64_t>(signed_budget - total, 8));
  header.resize(static_cast<std::size_t>(header_room));

  std::vector<std::uint32_t>& ids = row.ids;
  const std::size_t natural =
      header.size() + static_cast<std::size_t>(total) + item_ids.size() + 3;
  ids.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(max_len, natural)));
  ids.push_back(encoder.cls_id());
  ids.insert(ids.end(), header.begin(), header.end());
  ids.push_back(encoder.sep_id());
  row.markers.reserve(pieces.size());
  for (const auto& p : pieces) {
    row.markers.push_back(ids.size());
    ids.insert(ids.end(), p.begin(), p.end());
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

}  // namespace selvarin::sequence
