// Added tokens: texts the tokenizer recognises whole, before (raw tokens) or right after
// (normalised tokens) normalisation, so the model never splits them.
//
// Matching is leftmost-longest over a byte trie of the token texts, without overlap. A single-word
// token only counts where no word character touches it on either side; lstrip and rstrip tokens
// swallow the white space next to them (never reaching back into an earlier match).
#include <algorithm>

#include "system1/tokenizer/components.h"
#include "system1/tokenizer/unicode.h"

namespace selvarin::tokenizer::detail {

void AddedVocabulary::Trie::insert(std::string_view key, std::int32_t token) {
  if (key.empty()) return;
  std::uint32_t node = 0;
  for (unsigned char c : key) {
    auto& next = nodes[node].next;
    auto it = std::lower_bound(next.begin(), next.end(), c,
                               [](const std::pair<unsigned char, std::uint32_t>& e, unsigned char b) { return e.first < b; });
    if (it != next.end() && it->first == c) {
      node = it->second;
    } else {
      std::uint32_t fresh = static_cast<std::uint32_t>(nodes.size());
      next.insert(it, {c, fresh});
      nodes.emplace_back();
      node = fresh;
    }
  }
  // The first token with a given text wins, like the id lookup.
  if (nodes[node].token < 0) nodes[node].token = token;
  first_byte[static_cast<unsigned char>(key[0])] = true;
}

Result<AddedVocabulary> AddedVocabulary::build(std::vector<AddedToken> tokens, const Normalizer* normalizer) {
  AddedVocabulary v;
  v.tokens_ = std::move(tokens);
  for (std::uint32_t k = 0; k < v.tokens_.size(); ++k) {
    const AddedToken& t = v.tokens_[k];
    v.by_content_.emplace(t.content, t.id);
    v.by_id_.emplace(t.id, k);
    if (t.normalized) {
      std::string text = t.content;
      const std::size_t limit = normalized_size_limit(text.size());
      if (normalizer && !normalizer->normalize(text, limit)) {
        return unexpected("added token: " + normalized_too_long(limit));
      }
      v.norm_.insert(text, static_cast<std::int32_t>(k));
    } else {
      v.raw_.insert(t.content, static_cast<std::int32_t>(k));
    }
  }
  return v;
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view token) const {
  auto it = by_content_.find(token);
  if (it == by_content_.end()) return std::nullopt;
  return it->second;
}

const std::string* AddedVocabulary::id_to_token(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second].content;
}

void AddedVocabulary::find(std::string_view text, bool normalized_pass, std::vector<AddedMatch>& out) const {
  find_in(normalized_pass ? norm_ : raw_, text, out);
}

namespace {

bool word_before(std::string_view s, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t i = start;
  return is_word_char(next_cp(s, i));
}

bool word_after(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return false;
  std::size_t i = pos;
  return is_word_char(next_cp(s, i));
}

}  // namespace

void AddedVocabulary::find_in(const Trie& trie, std::string_view text, std::vector<AddedMatch>& out) const {
  out.clear();
  if (trie.nodes.size() <= 1) return;
  const std::size_t n = text.size();
  std::size_t last_end = 0;  // end of the previous accepted match, strip included
  std::size_t pos = 0;
  while (pos < n) {
    if (!trie.first_byte[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      continue;
    }
    std::uint32_t node = 0;
    std::int32_t best = -1;
    std::size_t best_end = 0;
    for (std::size_t k = pos; k < n; ++k) {
      const auto& next = trie.nodes[node].next;
      unsigned char c = static_cast<unsigned char>(text[k]);
      auto it = std::lower_bound(next.begin(), next.end(), c,
                                 [](const std::pair<unsigned char, std::uint32_t>& e, unsigned char b) { return e.first < b; });
      if (it == next.end() || it->first != c) break;
      node = it->second;
      if (trie.nodes[node].token >= 0) {
        best = trie.nodes[node].token;
        best_end = k + 1;
      }
    }
    if (best < 0) {
      ++pos;
      continue;
    }
    const AddedToken& tok = tokens_[static_cast<std::size_t>(best)];
    std::size_t start = pos, stop = best_end;
    pos = best_end;  // matches never overlap, accepted or not
    if (tok.single_word && (word_before(text, start) || word_after(text, stop))) continue;
    if (start < last_end) continue;  // already swallowed by the previous token's rstrip
    if (tok.lstrip) {
      std::size_t s = start;
      while (s > last_end) {
        std::size_t b = s - 1;
        while (b > last_end && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
        std::size_t i = b;
        if (!is_whitespace(next_cp(text, i))) break;
        s = b;
      }
      start = s;
    }
    if (tok.rstrip) {
      while (stop < n) {
        std::size_t i = stop;
        if (!is_whitespace(next_cp(text, i))) break;
        stop = i;
      }
    }
    out.push_back({start, stop, tok.id});
    last_end = stop;
  }
}

}  // namespace selvarin::tokenizer::detail
