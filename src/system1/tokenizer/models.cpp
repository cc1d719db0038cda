// The vocabulary models: WordPiece, BPE and Unigram.
//
// WordPiece takes the longest vocabulary entry at the front of the word again and again (later
// pieces carry the continuation prefix); one unmatched remainder makes the whole word unknown. Two
// byte tries (all entries; continuation entries without their prefix) find each piece in one walk.
// BPE starts from characters (or their byte tokens under byte fallback) and applies the merge with
// the lowest rank first, leftmost first among equal ranks, using a heap with lazy invalidation.
// Unigram finds the segmentation with the highest total log-probability (Viterbi over all vocabulary
// pieces that start at each character); a character no piece covers costs the lowest score minus
// 10, and adjacent unknown characters are fused into one unknown token.
// An empty vocabulary fails the load: such a model could not produce a single token.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <queue>

#include "system1/tokenizer/components.h"
#include "system1/tokenizer/unicode.h"

namespace selvarin::tokenizer::detail {

namespace {

// token text <-> id, with id lookups from a dense table when the ids allow it.
class VocabTable {
 public:
  void add(std::string token, std::uint32_t id) {
    map_.insert_or_assign(std::move(token), id);
    max_id_ = std::max<std::uint64_t>(max_id_, id);
  }
  void finish() {
    if (map_.empty()) return;
    if (max_id_ < 2 * map_.size() + 1024) {
      dense_.assign(max_id_ + 1, nullptr);
      for (const auto& [tok, id] : map_) {
        if (dense_[id] == nullptr || tok < *dense_[id]) dense_[id] = &tok;
      }
    } else {
      for (const auto& [tok, id] : map_) {
        auto [it, ins] = sparse_.emplace(id, &tok);
        if (!ins && tok < *it->second) it->second = &tok;
      }
    }
  }
  std::optional<std::uint32_t> find(std::string_view t) const {
    auto it = map_.find(t);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* text(std::uint32_t id) const {
    if (!dense_.empty()) return id < dense_.size() ? dense_[id] : nullptr;
    auto it = sparse_.find(id);
    return it == sparse_.end() ? nullptr : it->second;
  }
  std::size_t size() const { return map_.size(); }
  template <class F>
  void for_each_entry(F&& f) const {
    for (const auto& [tok, id] : map_) f(tok, id);
  }

 private:
  Vocab map_;
  std::uint64_t max_id_ = 0;
  std::vector<const std::string*> dense_;
  std::unordered_map<std::uint32_t, const std::string*> sparse_;
};

Result<VocabTable> read_vocab_object(const json::Value& model, std::string_view what) {
  const json::Value* v = model.get("vocab");
  if (!v || !v->is_object()) return unexpected(std::string(what) + ": `vocab` must be an object of token ids");
  VocabTable table;
  for (const auto& [tok, idv] : v->as_object()) {
    if (!idv.is_u64() || idv.as_u64() > std::numeric_limits<std::uint32_t>::max()) {
      return unexpected(std::string(what) + ": the id of vocabulary token `" + tok + "` is not a 32-bit unsigned integer");
    }
    if (!valid_utf8(tok)) return unexpected(std::string(what) + ": a vocabulary token is not UTF-8");
    table.add(tok, static_cast<std::uint32_t>(idv.as_u64()));
  }
  table.finish();
  return table;
}

std::string byte_token(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "<0x%02X>", static_cast<unsigned>(b));
  return buf;
}

// A byte trie over vocabulary texts, laid out flat: the children of a node are consecutive nodes
// sorted by byte, so the longest vocabulary text at the front of a string is found in one walk.
class PrefixTrie {
 public:
  // `entries` need not be sorted; texts must be distinct.
  explicit PrefixTrie(std::vector<std::pair<std::string_view, std::uint32_t>> entries) {
    std::sort(entries.begin(), entries.end());
    nodes_.push_back(Node{});
    // Breadth first over (node, key range sharing the node's prefix, depth): a queue, not
    // recursion, because the depth is the length of a text from the file.
    struct Work {
      std::uint32_t node;
      std::size_t lo, hi, depth;
    };
    std::vector<Work> queue{{0, 0, entries.size(), 0}};
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const Work w = queue[q];
      std::size_t lo = w.lo;
      if (lo < w.hi && entries[lo].first.size() == w.depth) {  // the text that ends here sorts first
        nodes_[w.node].id = entries[lo].second;
        nodes_[w.node].has_id = true;
        ++lo;
      }
      nodes_[w.node].first = static_cast<std::uint32_t>(nodes_.size());
      while (lo < w.hi) {
        const unsigned char byte = static_cast<unsigned char>(entries[lo].first[w.depth]);
        std::size_t hi = lo + 1;
        while (hi < w.hi && static_cast<unsigned char>(entries[hi].first[w.depth]) == byte) ++hi;
        Node child;
        child.label = byte;
        nodes_.push_back(child);
        queue.push_back({static_cast<std::uint32_t>(nodes_.size() - 1), lo, hi, w.depth + 1});
        ++nodes_[w.node].count;
        lo = hi;
      }
    }
    // The root has the most children and starts every walk: index them by byte.
    for (std::uint32_t k = 0; k < nodes_[0].count; ++k) root_[nodes_[nodes_[0].first + k].label] = nodes_[0].first + k;
  }

  // The id and length of the longest text that `s` starts with (length 0: none, and no empty
  // text is ever reported).
  std::pair<std::uint32_t, std::size_t> longest_prefix(std::string_view s) const {
    std::uint32_t id = 0;
    std::size_t len = 0;
    if (s.empty()) return {id, len};
    std::uint32_t node = root_[static_cast<unsigned char>(s[0])];
    if (node == 0) return {id, len};
    if (nodes_[node].has_id) {
      id = nodes_[node].id;
      len = 1;
    }
    for (std::size_t k = 1; k < s.size(); ++k) {
      const Node& n = nodes_[node];
      const Node* begin = nodes_.data() + n.first;
      const Node* end = begin + n.count;
      const unsigned char byte = static_cast<unsigned char>(s[k]);
      const Node* child = std::lower_bound(begin, end, byte, [](const Node& x, unsigned char b) { return x.label < b; });
      if (child == end || child->label != byte) break;
      node = static_cast<std::uint32_t>(child - nodes_.data());
      if (child->has_id) {
        id = child->id;
        len = k + 1;
      }
    }
    return {id, len};
  }

 private:
  struct Node {
    std::uint32_t first = 0;  // index of the first child
    std::uint32_t count = 0;  // number of children
    std::uint32_t id = 0;
    unsigned char label = 0;  // the byte that leads here from the parent
    bool has_id = false;
  };
  std::vector<Node> nodes_;
  std::uint32_t root_[256] = {};  // the root's child for each byte; 0 (the root itself): none
};

// ---------------------------------------------------------------------------------------------
class WordPiece final : public Model {
 public:
  WordPiece(VocabTable vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)),
        unk_(std::move(unk)),
        prefix_(std::move(prefix)),
        max_chars_(max_chars),
        first_(entries(false)),
        next_(entries(true)) {
    unk_id_ = vocab_.find(unk_);
  }

  // Longest match first, again and again: the same pieces as looking up ever shorter candidates
  // one character at a time, found in one trie walk per piece. Vocabulary texts and the word are
  // both UTF-8, so every match ends on a character boundary.
  Result<std::monostate> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (count_chars(word) > max_chars_) return push_unk(out);
    const std::size_t mark = out.size();
    std::size_t start = 0;
    while (start < word.size()) {
      const auto [id, len] = (start == 0 ? first_ : next_).longest_prefix(word.substr(start));
      if (len == 0) {
        out.resize(mark);
        return push_unk(out);
      }
      out.push_back(id);
      start += len;
    }
    return std::monostate{};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.text(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // The texts that may begin a word (all of them), or continue one (those with the continuation
  // prefix, which is then left off).
  std::vector<std::pair<std::string_view, std::uint32_t>> entries(bool continuation) const {
    std::vector<std::pair<std::string_view, std::uint32_t>> out;
    vocab_.for_each_entry([&](const std::string& text, std::uint32_t id) {
      std::string_view t = text;
      if (continuation) {
        if (t.substr(0, prefix_.size()) != prefix_) return;
        t.remove_prefix(prefix_.size());
      }
      out.emplace_back(t, id);
    });
    return out;
  }

  Result<std::monostate> push_unk(std::vector<std::uint32_t>& out) const {
    if (!unk_id_) return unexpected("WordPiece: the unknown token `" + unk_ + "` is not in the vocabulary");
    out.push_back(*unk_id_);
    return std::monostate{};
  }

  VocabTable vocab_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
  std::optional<std::uint32_t> unk_id_;
  PrefixTrie first_;
  PrefixTrie next_;
};

// ---------------------------------------------------------------------------------------------
class Bpe final : public Model {
 public:
  struct Options {
    std::optional<std::string> unk;
    std::string prefix;
    std::string suffix;
    bool fuse_unk = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
  };

  Bpe(VocabTable vocab, std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges, Options o)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), o_(std::move(o)) {
    if (o_.unk) unk_id_ = vocab_.find(*o_.unk);
    if (o_.byte_fallback) {
      for (int b = 0; b < 256; ++b) byte_ids_[b] = vocab_.find(byte_token(static_cast<unsigned char>(b)));
    }
    // The ids of the one- and two-byte characters (ASCII, and the stand-ins of the byte-level
    // alphabet) as plain vocabulary texts, so that most characters need no hash lookup.
    small_ids_.resize(kSmall);
    std::string text;
    for (char32_t c = 0; c < kSmall; ++c) {
      text.clear();
      append_utf8(text, c);
      small_ids_[c] = vocab_.find(text);
    }
  }

  Result<std::monostate> tokenize(std::string_view word, std::vector<std::uint32_t>& out) const override {
    if (word.empty()) return std::monostate{};
    if (o_.ignore_merges) {
      if (auto id = vocab_.find(word)) {
        out.push_back(*id);
        return std::monostate{};
      }
    }
    // A word has at most one symbol per byte, and starts with one candidate pair per symbol.
    std::vector<Sym> syms;
    std::vector<Cand> heap;
    syms.reserve(word.size());
    heap.reserve(word.size());
    std::string buf;
    bool last_unk = false;
    std::size_t i = 0;
    while (i < word.size()) {
      std::size_t at = i;
      const char32_t cp = next_cp(word, i);
      std::string_view ch = word.substr(at, i - at);
      const bool first = at == 0, last = i == word.size();
      std::optional<std::uint32_t> id;
      if (cp < kSmall && !(!first && !o_.prefix.empty()) && !(last && !o_.suffix.empty())) {
        id = small_ids_[cp];
      } else if ((!first && !o_.prefix.empty()) || (last && !o_.suffix.empty())) {
        buf.clear();
        if (!first) buf += o_.prefix;
        buf += ch;
        if (last) buf += o_.suffix;
        id = vocab_.find(buf);
      } else {
        id = vocab_.find(ch);
      }
      if (id) {
        syms.push_back({*id, 0, 0, true});
        last_unk = false;
        continue;
      }
      if (o_.byte_fallback) {
        bool all = true;
        for (unsigned char b : ch) all &= byte_ids_[b].has_value();
        if (all) {
          for (unsigned char b : ch) syms.push_back({*byte_ids_[b], 0, 0, true});
          last_unk = false;
          continue;
        }
      }
      if (o_.unk) {
        if (!unk_id_) return unexpected("BPE: the unknown token `" + *o_.unk + "` is not in the vocabulary");
        if (!(o_.fuse_unk && last_unk)) syms.push_back({*unk_id_, 0, 0, true});
        last_unk = true;
      }
      // Without an unknown token an unknown character is dropped.
    }
    const std::int32_t n = static_cast<std::int32_t>(syms.size());
    for (std::int32_t k = 0; k < n; ++k) {
      syms[k].prev = k - 1;
      syms[k].next = k + 1 < n ? k + 1 : -1;
    }
    // A min-heap on (rank, position) kept with the standard heap algorithms.
    const std::greater<Cand> later;
    auto push_pair = [&](std::int32_t a) {
      if (a < 0) return;
      std::int32_t b = syms[a].next;
      if (b < 0) return;
      auto it = merges_.find(key(syms[a].id, syms[b].id));
      if (it != merges_.end()) {
        heap.push_back({it->second.first, a, it->second.second});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    };
    for (std::int32_t k = 0; k + 1 < n; ++k) push_pair(k);
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), later);
      const Cand top = heap.back();
      heap.pop_back();
      Sym& s = syms[top.pos];
      if (!s.alive || s.next < 0) continue;
      Sym& r = syms[s.next];
      auto it = merges_.find(key(s.id, r.id));
      if (it == merges_.end() || it->second.second != top.new_id || it->second.first != top.rank) continue;
      s.id = top.new_id;
      r.alive = false;
      s.next = r.next;
      if (r.next >= 0) syms[r.next].prev = top.pos;
      push_pair(s.prev);
      push_pair(top.pos);
    }
    for (std::int32_t k = 0; k < n; ++k) {
      if (syms[k].alive) out.push_back(syms[k].id);
    }
    return std::monostate{};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override { return vocab_.find(t); }
  const std::string* id_to_token(std::uint32_t id) const override { return vocab_.text(id); }
  std::size_t vocab_size() const override { return vocab_.size(); }

  static std::uint64_t key(std::uint32_t a, std::uint32_t b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

 private:
  struct Sym {
    std::uint32_t id;
    std::int32_t prev, next;
    bool alive;
  };
  struct Cand {
    std::uint32_t rank;
    std::int32_t pos;
    std::uint32_t new_id;
    bool operator>(const Cand& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
  };
  static constexpr char32_t kSmall = 0x800;

  std::vector<std::optional<std::uint32_t>> small_ids_;  // by code point below kSmall
  VocabTable vocab_;
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges_;  // pair -> (rank, new id)
  Options o_;
  std::optional<std::uint32_t> unk_id_;
  std::optional<std::uint32_t> byte_ids_[256];
};

// ---------------------------------------------------------------------------------------------
class Unigram final : public Model {
 public:
  Unigram(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id, bool byte_fallback)
      : unk_id_(unk_id), byte_fallback_(byte_fallback) {
    scores_.reserve(pieces.size());
    double min_score = std::numeric_limits<double>::infinity();
    texts_.reserve(pieces.size());
    for (std::uint32_t id = 0; id < pieces.size(); ++id) {
      auto& [text, score] = pieces[id];
      scores_.push_back(score);
      min_score = std::min(min_score, score);
      vocab_.insert_or_assign(text, id);
      insert_trie(text, id);
    }
    for (auto& [text, score] : pieces) texts_.push_back(std::move(text));
    unk_score_ = (pieces.empty() ? 0.0 : min_score) - 10.0;
    if (byte_fallback_) {
      for (int b = 0; b < 256; ++b) {
        auto it = vocab_.find(byte_token(static_cast<unsigned char>(b)));
        if (it != vocab_.end()) byte_ids_[b] = it->second;
      }
    }
  }

  Result<std::monostate> tokenize(std::string_view s, std::vector<std::uint32_t>& out) const override {
    const std::size_t n = s.size();
    if (n == 0) return std::monostate{};
    struct Best {
      double score = 0.0;
      std::int64_t start = -1;
      std::uint32_t id = 0;
      bool unk = false;
    };
    std::vector<Best> best(n + 1);
    std::size_t pos = 0;
    while (pos < n) {
      const double base = best[pos].score;
      const std::size_t clen = std::min(utf8_len(static_cast<unsigned char>(s[pos])), n - pos);
      bool single = false;
      // Every vocabulary piece that starts here, shortest first.
      std::uint32_t node = 0;
      for (std::size_t k = pos; k < n; ++k) {
        auto it = edges_.find((static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(s[k]));
        if (it == edges_.end()) break;
        node = it->second;
        std::int64_t id = node_token_[node];
        if (id < 0) continue;
        const std::size_t end = k + 1;
        const double cand = scores_[id] + base;
        Best& b = best[end];
        if (b.start < 0 || cand > b.score) b = {cand, static_cast<std::int64_t>(pos), static_cast<std::uint32_t>(id), false};
        if (end - pos == clen) single = true;
      }
      if (!single) {
        Best& b = best[pos + clen];
        const double cand = unk_score_ + base;
        if (b.start < 0 || cand > b.score) b = {cand, static_cast<std::int64_t>(pos), unk_id_.value_or(0), true};
      }
      pos += clen;
    }
    // Walk back from the end, then emit front to back with unknown runs fused.
    struct Tok {
      std::size_t a, b;
      std::uint32_t id;
      bool unk;
    };
    std::vector<Tok> toks;
    std::size_t end = n;
    while (end > 0) {
      const Best& b = best[end];
      if (b.start < 0) break;  // unreachable: every character has at least the unknown path
      toks.push_back({static_cast<std::size_t>(b.start), end, b.id, b.unk || (unk_id_ && b.id == *unk_id_)});
      end = static_cast<std::size_t>(b.start);
    }
    std::reverse(toks.begin(), toks.end());
    std::size_t k = 0;
    while (k < toks.size()) {
      if (!toks[k].unk) {
        out.push_back(toks[k].id);
        ++k;
        continue;
      }
      std::size_t a = toks[k].a, b = toks[k].b;
      while (k + 1 < toks.size() && toks[k + 1].unk) b = toks[++k].b;
      ++k;
      std::string_view text = s.substr(a, b - a);
      auto known = vocab_.find(text);
      if (known != vocab_.end()) {
        out.push_back(known->second);
        continue;
      }
      if (byte_fallback_) {
        bool all = true;
        for (unsigned char c : text) all &= byte_ids_[c].has_value();
        if (all) {
          for (unsigned char c : text) out.push_back(*byte_ids_[c]);
          continue;
        }
      }
      if (!unk_id_) return unexpected(std::string("Unigram: an unknown character was found but the model has no unk_id"));
      out.push_back(*unk_id_);
    }
    return std::monostate{};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view t) const override {
    auto it = vocab_.find(t);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }
  const std::string* id_to_token(std::uint32_t id) const override {
    return id < texts_.size() ? &texts_[id] : nullptr;
  }
  std::size_t vocab_size() const override { return texts_.size(); }

 private:
  void insert_trie(std::string_view text, std::uint32_t id) {
    if (node_token_.empty()) node_token_.push_back(-1);
    if (text.empty()) return;
    std::uint32_t node = 0;
    for (unsigned char c : text) {
      std::uint64_t k = (static_cast<std::uint64_t>(node) << 8) | c;
      auto it = edges_.find(k);
      if (it == edges_.end()) {
        std::uint32_t fresh = static_cast<std::uint32_t>(node_token_.size());
        node_token_.push_back(-1);
        edges_.emplace(k, fresh);
        node = fresh;
      } else {
        node = it->second;
      }
    }
    if (node_token_[node] < 0) node_token_[node] = id;
  }

  Vocab vocab_;
  std::vector<std::string> texts_;
  std::vector<double> scores_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;  // (node << 8 | byte) -> child node
  std::vector<std::int64_t> node_token_{-1};               // piece id ending at a node, or -1
  double unk_score_ = 0.0;
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
  std::optional<std::uint32_t> byte_ids_[256];
};

Result<std::unique_ptr<Model>> build_wordpiece(const json::Value& v) {
  SELVARIN_TRY(VocabTable vocab, read_vocab_object(v, "WordPiece"));
  std::string unk = "[UNK]", prefix = "##";
  std::size_t max_chars = 100;
  if (v.get("unk_token")) {
    SELVARIN_TRY(unk, read_string(v, "unk_token", "WordPiece"));
  }
  if (v.get("continuing_subword_prefix")) {
    SELVARIN_TRY(prefix, read_string(v, "continuing_subword_prefix", "WordPiece"));
  }
  if (v.get("max_input_chars_per_word")) {
    SELVARIN_TRY(auto m, read_uint(v, "max_input_chars_per_word", "WordPiece"));
    max_chars = static_cast<std::size_t>(m);
  }
  if (vocab.size() == 0) return unexpected(std::string("WordPiece: the vocabulary is empty"));
  return std::unique_ptr<Model>(new WordPiece(std::move(vocab), std::move(unk), std::move(prefix), max_chars));
}

Result<std::unique_ptr<Model>> build_bpe(const json::Value& v) {
  SELVARIN_TRY(VocabTable vocab, read_vocab_object(v, "BPE"));
  Bpe::Options o;
  SELVARIN_TRY(o.unk, read_opt_string(v, "unk_token", "BPE"));
  SELVARIN_TRY(auto prefix, read_opt_string(v, "continuing_subword_prefix", "BPE"));
  SELVARIN_TRY(auto suffix, read_opt_string(v, "end_of_word_suffix", "BPE"));
  o.prefix = prefix.value_or("");
  o.suffix = suffix.value_or("");
  SELVARIN_TRY(o.fuse_unk, read_bool(v, "fuse_unk", false, "BPE"));
  SELVARIN_TRY(o.byte_fallback, read_bool(v, "byte_fallback", false, "BPE"));
  SELVARIN_TRY(o.ignore_merges, read_bool(v, "ignore_merges", false, "BPE"));
  if (const json::Value* d = v.get("dropout"); d && !d->is_null()) {
    if (!d->is_number()) return unexpected(std::string("BPE: `dropout` must be a number or null"));
    double p = d->as_f64();
    if (!(p >= 0.0 && p <= 1.0)) return unexpected(std::string("BPE: `dropout` must lie between 0 and 1"));
    // Dropout makes encodings random; a deterministic engine cannot honour it.
    if (p > 0.0) return unexpected(std::string("BPE: dropout is not supported"));
  }
  const json::Value* mv = v.get("merges");
  if (!mv || !mv->is_array()) return unexpected(std::string("BPE: `merges` must be an array"));
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>> merges;
  merges.reserve(mv->as_array().size());
  const std::size_t plen = o.prefix.size();
  std::uint32_t rank = 0;
  for (const json::Value& m : mv->as_array()) {
    std::string a, b;
    if (m.is_string()) {
      const std::string& s = m.as_string();
      std::size_t sp = s.find(' ');
      if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) {
        return unexpected("BPE: merge `" + s + "` is not two tokens separated by one space");
      }
      a = s.substr(0, sp);
      b = s.substr(sp + 1);
    } else if (m.is_array() && m.as_array().size() == 2 && m.as_array()[0].is_string() && m.as_array()[1].is_string()) {
      a = m.as_array()[0].as_string();
      b = m.as_array()[1].as_string();
    } else {
      return unexpected(std::string("BPE: every merge must be a string or a pair of strings"));
    }
    auto ia = vocab.find(a);
    auto ib = vocab.find(b);
    if (!ia) return unexpected("BPE: merge token `" + a + "` is not in the vocabulary");
    if (!ib) return unexpected("BPE: merge token `" + b + "` is not in the vocabulary");
    std::string merged = a;
    if (plen > 0 && b.compare(0, plen, o.prefix) == 0) {
      merged.append(b, plen, std::string::npos);
    } else {
      merged += b;
    }
    auto im = vocab.find(merged);
    if (!im) return unexpected("BPE: merged token `" + merged + "` is not in the vocabulary");
    // A pair listed twice keeps its first (highest-priority) rank.
    merges.emplace(Bpe::key(*ia, *ib), std::make_pair(rank, *im));
    ++rank;
  }
  if (vocab.size() == 0) return unexpected(std::string("BPE: the vocabulary is empty"));
  return std::unique_ptr<Model>(new Bpe(std::move(vocab), std::move(merges), std::move(o)));
}

Result<std::unique_ptr<Model>> build_unigram(const json::Value& v) {
  const json::Value* vv = v.get("vocab");
  if (!vv || !vv->is_array()) return unexpected(std::string("Unigram: `vocab` must be an array of [piece, score] pairs"));
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve(vv->as_array().size());
  if (vv->as_array().size() > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(std::string("Unigram: the vocabulary is too large"));
  }
  for (const json::Value& e : vv->as_array()) {
    const json::Array* pair = e.if_array();
    if (!pair || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_number()) {
      return unexpected(std::string("Unigram: every vocabulary entry must be a [piece, score] pair"));
    }
    if (!valid_utf8((*pair)[0].as_string())) return unexpected(std::string("Unigram: a vocabulary piece is not UTF-8"));
    pieces.emplace_back((*pair)[0].as_string(), (*pair)[1].as_f64());
  }
  std::optional<std::uint32_t> unk;
  if (const json::Value* u = v.get("unk_id"); u && !u->is_null()) {
    if (!u->is_u64() || u->as_u64() >= pieces.size()) {
      return unexpected(std::string("Unigram: `unk_id` must be the index of a vocabulary entry"));
    }
    unk = static_cast<std::uint32_t>(u->as_u64());
  }
  SELVARIN_TRY(bool byte_fallback, read_bool(v, "byte_fallback", false, "Unigram"));
  if (pieces.empty()) return unexpected(std::string("Unigram: the vocabulary is empty"));
  return std::unique_ptr<Model>(new Unigram(std::move(pieces), unk, byte_fallback));
}

}  // namespace

Result<std::unique_ptr<Model>> build_model(const json::Value& v) {
  if (!v.is_object()) return unexpected(std::string("model: expected an object, found ") + json::kind_words(v));
  std::string type;
  if (const json::Value* t = v.get("type"); t && t->is_string()) {
    type = t->as_string();
  } else if (v.get("type")) {
    return unexpected(std::string("model: `type` must be a string"));
  } else if (v.get("merges")) {
    type = "BPE";  // older files leave the type out; the members tell the model apart
  } else if (const json::Value* voc = v.get("vocab"); voc && voc->is_array()) {
    type = "Unigram";
  } else if (v.get("continuing_subword_prefix") || v.get("max_input_chars_per_word")) {
    type = "WordPiece";
  } else {
    return unexpected(std::string("model: missing field `type`"));
  }
  if (type == "WordPiece") return build_wordpiece(v);
  if (type == "BPE") return build_bpe(v);
  if (type == "Unigram") return build_unigram(v);
  return unexpected("unknown model type `" + type + "`");
}

}  // namespace selvarin::tokenizer::detail
