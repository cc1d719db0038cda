// Term index build and scoring.
//
// Build: every node's label and text are tokenised on the thread pool into a small sorted "bag"
// (term -> weighted frequency, label tokens weighing 3.0 and text tokens 1.0) plus the matching
// stem bag; the bags are then merged in node order, by one worker per hash shard of the keys, so
// every posting list comes out ascending by node without a sort and the result does not depend on
// scheduling. The vocabulary is the sorted key set; the trigram map lists vocabulary positions per
// gram, appended in vocabulary order. Byte trigrams of the lower-cased node names and the hub order
// are laid out once here so that queries need not scan every node for them.
//
// Scoring: classic BM25 with k1 = 1.2 and b = 0.75, written as
//   idf = ln((N - df + 0.5) / (df + 0.5) + 1)        (the "+ 1" keeps idf positive when df = N)
//   score = idf * tf * (k1 + 1) / (k1 * (1 - b + b * dl / avgdl) + tf)
// entirely in 32-bit floats and in one fixed order of operations, so a score is the same bit pattern
// on every run and thread count. Score maps are dense arrays over node indices: a query touches few
// nodes but must not pay for hashing each posting.
#include "index/term_index.h"

#include <oneapi/tbb/parallel_sort.h>

#include <algorithm>
#include <functional>
#include <bit>
#include <initializer_list>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/error.h"
#include "core/parallel.h"
#include "core/string_hash.h"
#include "text/text.h"

namespace selvarin::index {

// ---- ScoreMap ---------------------------------------------------------------------------------

void ScoreMap::reset(std::size_t n_nodes) {
  if (n_nodes > std::numeric_limits<std::uint32_t>::max()) {
    throw InvariantError("score map: too many nodes");
  }
  value_.reset(n_nodes == 0 ? nullptr : new float[n_nodes]);
  present_.assign(n_nodes, 0);
  touched_.clear();
}

void ScoreMap::clear() {
  for (std::uint32_t n : touched_) present_[n] = 0;
  touched_.clear();
}

const std::vector<std::uint32_t>& ScoreMap::nodes_ascending() {
  // A map that touched a good share of the nodes is cheaper to read back from the flags in node
  // order than to sort.
  if (touched_.size() > present_.size() / 32) {
    touched_.clear();
    for (std::size_t i = 0; i < present_.size(); ++i) {
      if (present_[i]) touched_.push_back(static_cast<std::uint32_t>(i));
    }
  } else {
    std::sort(touched_.begin(), touched_.end());
  }
  return touched_;
}

std::vector<std::pair<std::uint32_t, float>> ScoreMap::entries_ascending() const {
  std::vector<std::pair<std::uint32_t, float>> out;
  out.reserve(touched_.size());
  for (std::uint32_t n : touched_) out.emplace_back(n, value_[n]);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ---- Build ------------------------------------------------------------------------------------

namespace {

// The pool's sort where the pool admits it, else the standard one (see parallel::PoolPass). Every
// order sorted here is total, so both give the same result.
template <class It, class Less = std::less<>>
void sort_all(It first, It last, Less less = {}) {
  // The pass also starts the pool, so that oneTBB never starts workers of its own, which a fork
  // would lose.
  if (const parallel::PoolPass pool; pool) {
    tbb::parallel_sort(first, last, less);
  } else {
    std::sort(first, last, less);
  }
}

// The postings are merged by several workers at once, each owning the terms of one hash shard.
// Nodes are cut into contiguous chunks; each chunk sorts its (node, key, weight) entries into one
// bucket per shard, and each shard worker then reads its buckets chunk by chunk, so every posting
// list is still appended in ascending node order and the index does not depend on scheduling.
constexpr std::size_t kShards = 16;
constexpr std::size_t kChunk = 512;

using Bag = std::vector<std::pair<std::string, float>>;

struct Entry {
  std::uint32_t node;
  float weight;
  std::string key;
};
// Per chunk: 2 * kShards buckets, terms in [0, kShards), stems in [kShards, 2 * kShards).
using ChunkBuckets = std::vector<std::vector<Entry>>;

void append_tokens(Bag& raw, std::string_view s, float weight) {
  for (std::string& t : text::filter_stopwords(text::tokenize(s))) raw.emplace_back(std::move(t), weight);
}

// Sorts a list of (key, weight) by key and sums the weights of equal keys. The sort is stable so
// equal keys are summed in their original order.
void collapse(Bag& raw) {
  std::stable_sort(raw.begin(), raw.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t j = i + 1;
    float w = raw[i].second;
    while (j < raw.size() && raw[j].first == raw[i].first) w += raw[j++].second;
    if (out != i) raw[out].first = std::move(raw[i].first);
    raw[out].second = w;
    ++out;
    i = j;
  }
  raw.resize(out);
}

std::size_t shard_of(std::string_view key) { return static_cast<std::size_t>(string_hash(key) % kShards); }

// One node's term bag (label tokens 3.0, text tokens 1.0, summed per term) and stem bag (weights
// of the terms sharing a stem, summed), dealt into the chunk's shard buckets. Returns the node's
// document length.
float index_node_terms(const graph::GraphNode& node, std::uint32_t i, ChunkBuckets& buckets) {
  Bag terms;
  append_tokens(terms, node.label, 3.0f);
  append_tokens(terms, node.text, 1.0f);
  collapse(terms);
  Bag stems;
  stems.reserve(terms.size());
  float length = 0.0f;
  for (const auto& [term, w] : terms) {
    length += w;
    stems.emplace_back(text::stem(term), w);
  }
  collapse(stems);
  for (auto& [term, w] : terms) {
    const std::size_t s = shard_of(term);
    buckets[s].push_back({i, w, std::move(term)});
  }
  for (auto& [stem, w] : stems) {
    const std::size_t s = shard_of(stem);
    buckets[kShards + s].push_back({i, w, std::move(stem)});
  }
  return length;
}

inline std::uint32_t byte_gram(const char* p) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(p[0])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(p[1])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(p[2]));
}

void append_byte_grams(std::string_view s, std::vector<std::uint32_t>& out) {
  for (std::size_t i = 0; i + 3 <= s.size(); ++i) out.push_back(byte_gram(s.data() + i));
}

// The distinct byte trigram keys of the texts, ascending. Short texts list every key and sort;
// long ones mark keys in a bitmap of all 2^24 keys (2 MiB), so a huge name costs no memory per byte.
std::vector<std::uint32_t> distinct_byte_grams(std::initializer_list<std::string_view> texts) {
  std::size_t bytes = 0;
  for (std::string_view t : texts) bytes += t.size();
  std::vector<std::uint32_t> keys;
  if (bytes <= (std::size_t{1} << 16)) {
    for (std::string_view t : texts) append_byte_grams(t, keys);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
  }
  std::vector<std::uint64_t> seen(std::size_t{1} << 18, 0);
  for (std::string_view t : texts) {
    for (std::size_t i = 0; i + 3 <= t.size(); ++i) {
      const std::uint32_t k = byte_gram(t.data() + i);
      seen[k >> 6] |= std::uint64_t{1} << (k & 63);
    }
  }
  for (std::size_t w = 0; w < seen.size(); ++w) {
    for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
      keys.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(bits))));
    }
  }
  return keys;
}

// Packs (trigram key, node) pairs, sorts them, and lays them out as one sorted key array with
// offsets into a node array; within a key the nodes come out ascending.
void build_name_grams(const graph::Graph& g, TermIndex& idx) {
  const std::size_t n = g.lowercase_names.size();
  std::vector<std::vector<std::uint32_t>> per_node(n);
  parallel::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      per_node[i] = distinct_byte_grams({g.lowercase_names[i].first, g.lowercase_names[i].second});
    }
  });
  std::size_t total = 0;
  for (const auto& keys : per_node) total += keys.size();
  std::vector<std::uint64_t> pairs;
  pairs.reserve(total);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::uint32_t key : per_node[i]) pairs.push_back((static_cast<std::uint64_t>(key) << 32) | i);
  }
  per_node.clear();
  sort_all(pairs.begin(), pairs.end());
  idx.name_gram_nodes.reserve(pairs.size());
  idx.name_gram_offsets.push_back(0);
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto key = static_cast<std::uint32_t>(pairs[i] >> 32);
    if (i > 0 && key != idx.name_gram_keys.back()) idx.name_gram_offsets.push_back(i);
    if (i == 0 || key != idx.name_gram_keys.back()) idx.name_gram_keys.push_back(key);
    idx.name_gram_nodes.push_back(static_cast<std::uint32_t>(pairs[i] & 0xFFFFFFFFu));
  }
  if (!pairs.empty()) idx.name_gram_offsets.push_back(pairs.size());

  std::size_t bytes = 0;
  for (const auto& [lid, llabel] : g.lowercase_names) bytes += lid.size() + llabel.size();
  idx.name_bytes.reserve(bytes);
  idx.name_offsets.reserve(2 * n + 1);
  idx.name_offsets.push_back(0);
  for (const auto& [lid, llabel] : g.lowercase_names) {
    idx.name_bytes += lid;
    idx.name_offsets.push_back(idx.name_bytes.size());
    idx.name_bytes += llabel;
    idx.name_offsets.push_back(idx.name_bytes.size());
  }
}

// The smallest average length used in the length normalisation (avoids a division by zero for
// an index whose documents are all empty).
inline float norm_avgdl(const TermIndex& idx) { return std::max(idx.avgdl, 1e-6f); }

// ((dl * 0.75) / avgdl + 0.25) * 1.2, the length part of the BM25 denominator.
inline float bm25_length_norm(float dl, float avgdl) { return ((dl * 0.75f) / avgdl + 0.25f) * 1.2f; }

void build_tie_order(const graph::Graph& g, TermIndex& idx) {
  const std::size_t n = g.nodes.size();
  idx.tie_order.resize(n);
  for (std::size_t i = 0; i < n; ++i) idx.tie_order[i] = static_cast<std::uint32_t>(i);
  sort_all(idx.tie_order.begin(), idx.tie_order.end(), [&g](std::uint32_t a, std::uint32_t b) {
    const std::uint8_t pa = graph::level_priority(g.nodes[a].level);
    const std::uint8_t pb = graph::level_priority(g.nodes[b].level);
    if (pa != pb) return pa < pb;
    const std::size_t da = g.adjacency[a].size();
    const std::size_t db = g.adjacency[b].size();
    if (da != db) return da > db;
    return g.nodes[a].id < g.nodes[b].id;
  });
  idx.tie_rank.resize(n);
  for (std::size_t r = 0; r < n; ++r) idx.tie_rank[idx.tie_order[r]] = static_cast<std::uint32_t>(r);
}

}  // namespace

TermIndex TermIndex::build(const graph::Graph& g) {
  TermIndex idx;
  const std::size_t n = g.nodes.size();
  if (n > std::numeric_limits<std::uint32_t>::max()) throw InvariantError("term index: too many nodes");
  idx.n_docs = n;
  if (n == 0) return idx;

  idx.doc_len.resize(n);
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<ChunkBuckets> buckets(chunks, ChunkBuckets(2 * kShards));
  parallel::parallel_for(chunks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c != last; ++c) {
      const std::size_t end = std::min(n, (c + 1) * kChunk);
      for (std::size_t i = c * kChunk; i < end; ++i) {
        idx.doc_len[i] = index_node_terms(g.nodes[i], static_cast<std::uint32_t>(i), buckets[c]);
      }
    }
  });
  std::vector<StringMap<PostingList>> shard_maps(2 * kShards);
  parallel::parallel_for(2 * kShards, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t job = first; job != last; ++job) {
      StringMap<PostingList>& out = shard_maps[job];
      for (ChunkBuckets& chunk : buckets) {
        for (Entry& e : chunk[job]) out[std::move(e.key)].push_back({e.node, e.weight});
        std::vector<Entry>().swap(chunk[job]);
      }
    }
  });
  buckets.clear();
  // The shards hold disjoint keys; moving their nodes over copies no string or list.
  std::size_t n_terms = 0;
  std::size_t n_stems = 0;
  for (std::size_t job = 0; job < kShards; ++job) {
    n_terms += shard_maps[job].size();
    n_stems += shard_maps[kShards + job].size();
  }
  idx.terms.reserve(n_terms);
  idx.stems.reserve(n_stems);
  for (std::size_t job = 0; job < 2 * kShards; ++job) {
    StringMap<PostingList>& target = job < kShards ? idx.terms : idx.stems;
    StringMap<PostingList>& from = shard_maps[job];
    while (!from.empty()) target.insert(from.extract(from.begin()));
  }

  float sum = 0.0f;
  for (float d : idx.doc_len) sum += d;
  idx.avgdl = sum / static_cast<float>(n);

  idx.vocab.reserve(idx.terms.size());
  for (const auto& kv : idx.terms) idx.vocab.push_back(kv.first);
  // std::string compares its bytes as unsigned char, i.e. by UTF-8 byte order.
  sort_all(idx.vocab.begin(), idx.vocab.end());

  std::vector<std::vector<std::string>> trigram_sets(idx.vocab.size());
  parallel::parallel_for(idx.vocab.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t v = begin; v != end; ++v) trigram_sets[v] = text::char_trigrams(idx.vocab[v]);
  });
  idx.vocab_gram_count.resize(trigram_sets.size());
  for (std::size_t v = 0; v < trigram_sets.size(); ++v) {
    idx.vocab_gram_count[v] = static_cast<std::uint32_t>(trigram_sets[v].size());
    for (std::string& gram : trigram_sets[v]) idx.grams[std::move(gram)].push_back(static_cast<std::uint32_t>(v));
  }
  build_name_grams(g, idx);
  for (NodeIndex h : hub_nodes(g, n)) idx.hub_order.push_back(static_cast<std::uint32_t>(h));
  idx.is_function.resize(n);
  for (std::size_t i = 0; i < n; ++i) idx.is_function[i] = g.nodes[i].level == graph::NodeLevel::Function ? 1 : 0;
  build_tie_order(g, idx);
  idx.length_norm.resize(n);
  const float a = norm_avgdl(idx);
  for (std::size_t i = 0; i < n; ++i) idx.length_norm[i] = bm25_length_norm(idx.doc_len[i], a);
  return idx;
}

// ---- Lookups and scoring ----------------------------------------------------------------------

const PostingList* TermIndex::find_term(std::string_view term) const {
  auto it = terms.find(term);
  return it == terms.end() ? nullptr : &it->second;
}

const PostingList* TermIndex::find_stem(std::string_view stem_key) const {
  auto it = stems.find(stem_key);
  return it == stems.end() ? nullptr : &it->second;
}

std::vector<std::string_view> distinct_terms(std::span<const std::string> terms) {
  std::vector<std::string_view> out;
  if (terms.size() <= 16) {
    for (const std::string& t : terms) {
      if (std::find(out.begin(), out.end(), std::string_view(t)) == out.end()) out.push_back(t);
    }
    return out;
  }
  // No reservation for every term: a long query repeats its words, and the tables grow with the
  // distinct ones only.
  std::unordered_set<std::string_view, graph::StringHash> seen;
  for (const std::string& t : terms) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

namespace {

// ln((N - df + 0.5) / (df + 0.5) + 1) in 32-bit floats.
inline float bm25_idf(std::uint64_t n_docs, std::size_t df) {
  const float n = static_cast<float>(n_docs);
  const float d = static_cast<float>(df);
  return std::log(((n - d) + 0.5f) / (d + 0.5f) + 1.0f);
}

inline void check_node(const TermIndex& idx, std::uint32_t node) {
  if (node >= idx.doc_len.size()) throw InvariantError("posting names a node outside the index");
}

}  // namespace

void bm25_accumulate(const TermIndex& index, const PostingList& postings, ScoreMap& scores) {
  if (postings.empty()) return;
  const float idf = bm25_idf(index.n_docs, postings.size());
  const float a = norm_avgdl(index);
  if (scores.capacity_nodes() < index.doc_len.size()) throw InvariantError("score map smaller than the index");
  if (index.length_norm.size() == index.doc_len.size()) {
    const float* norm = index.length_norm.data();
    scores.add_postings(postings, [&](const Posting& p) {
      check_node(index, p.node);
      const float den = norm[p.node] + p.weight;
      const float num = (idf * p.weight) * 2.2f;
      return num / den;
    });
    return;
  }
  for (const Posting& p : postings) {
    check_node(index, p.node);
    const float den = bm25_length_norm(index.doc_len[p.node], a) + p.weight;
    const float num = (idf * p.weight) * 2.2f;
    scores.add(p.node, num / den);
  }
}

void TermIndex::score_exact(std::span<const std::string> query_terms, ScoreMap& out) const {
  if (out.capacity_nodes() != doc_len.size()) out.reset(doc_len.size()); else out.clear();
  for (std::string_view t : distinct_terms(query_terms)) {
    if (const PostingList* pl = find_term(t)) bm25_accumulate(*this, *pl, out);
  }
}

ScoreMap TermIndex::score_exact(std::span<const std::string> query_terms) const {
  ScoreMap out;
  score_exact(query_terms, out);
  return out;
}

void TermIndex::score_stems(std::span<const std::string> query_terms, ScoreMap& out) const {
  if (out.capacity_nodes() != doc_len.size()) out.reset(doc_len.size()); else out.clear();
  for (std::string_view t : distinct_terms(query_terms)) {
    if (const PostingList* pl = find_stem(text::stem(t))) bm25_accumulate(*this, *pl, out);
  }
}

ScoreMap TermIndex::score_stems(std::span<const std::string> query_terms) const {
  ScoreMap out;
  score_stems(query_terms, out);
  return out;
}

std::vector<FuzzyCandidate> TermIndex::expand_fuzzy(std::string_view term, std::size_t max_count,
                                                    double threshold) const {
  const std::vector<std::string> q = text::char_trigrams(term);
  // Every position listed under one of the term's grams, once per shared gram; sorting groups a
  // position's entries so their number is the shared-gram count.
  std::vector<std::uint32_t> hits;
  for (const std::string& g : q) {
    auto it = grams.find(g);
    if (it != grams.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
  }
  std::sort(hits.begin(), hits.end());

  std::vector<FuzzyCandidate> out;
  for (std::size_t i = 0; i < hits.size();) {
    std::size_t j = i + 1;
    while (j < hits.size() && hits[j] == hits[i]) ++j;
    const std::uint32_t v = hits[i];
    if (v >= vocab.size()) throw InvariantError("trigram map names a position outside the vocabulary");
    const double c = static_cast<double>(j - i);
    const double cv = static_cast<double>(
        v < vocab_gram_count.size() ? vocab_gram_count[v] : text::char_trigrams(vocab[v]).size());
    const double s = c / ((static_cast<double>(q.size()) + cv) - c);
    if (s >= threshold) out.push_back({vocab[v], s});
    i = j;
  }
  // Terms are distinct, so this order is total.
  std::sort(out.begin(), out.end(), [](const FuzzyCandidate& a, const FuzzyCandidate& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.term < b.term;
  });
  if (out.size() > max_count) out.resize(max_count);
  return out;
}

void TermIndex::score_fuzzy(std::span<const std::string> query_terms, double threshold, ScoreMap& out,
                            std::vector<Correction>& corrections) const {
  if (out.capacity_nodes() != doc_len.size()) out.reset(doc_len.size()); else out.clear();
  corrections.clear();
  const float a = norm_avgdl(*this);
  for (std::string_view t : distinct_terms(query_terms)) {
    for (FuzzyCandidate& cand : expand_fuzzy(t, 3, threshold)) {
      const PostingList* pl = find_term(cand.term);
      if (pl == nullptr) throw InvariantError("fuzzy candidate missing from the term map");
      const float w = bm25_idf(n_docs, pl->size()) * static_cast<float>(cand.similarity);
      for (const Posting& p : *pl) {
        check_node(*this, p.node);
        const float den = ((doc_len[p.node] * 0.75f) / a + 0.25f) * 1.2f + p.weight;
        out.add(p.node, ((w * p.weight) * 2.2f) / den);
      }
      corrections.push_back({std::string(t), std::move(cand.term), cand.similarity});
    }
  }
}

ScoreMap TermIndex::score_fuzzy(std::span<const std::string> query_terms, double threshold,
                                std::vector<Correction>& corrections) const {
  ScoreMap out;
  score_fuzzy(query_terms, threshold, out, corrections);
  return out;
}

// ---- Name substring search ------------------------------------------------------------------

namespace {

// Whether the bytes at `a` equal those at `b` (short runs: a loop beats a library call).
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// A substring test for short names. A library search costs more to set up than the search
// itself, so sixteen start positions are tested at once on the needle's first two bytes
// (broadcast once per needle, not once per name) and only a position passing both is compared
// in full.
class NameMatcher {
 public:
  explicit NameMatcher(std::string_view needle) : needle_(needle) {
#if defined(__SSE2__)
    if (needle.size() >= 2) {
      first_ = _mm_set1_epi8(needle[0]);
      second_ = _mm_set1_epi8(needle[1]);
    }
#endif
  }

  // Whether `hay` contains the needle.
  bool in(std::string_view hay) const {
    const std::string_view needle = needle_;
    if (needle.empty()) return true;
    if (needle.size() > hay.size()) return false;
    const char* h = hay.data();
    if (needle.size() == 1) return std::memchr(h, needle[0], hay.size()) != nullptr;
    const std::size_t last = hay.size() - needle.size();  // the last start position
    std::size_t i = 0;
#if defined(__SSE2__)
    if (last >= 16) {
      // Start positions i..i+15 read bytes up to i+16, inside the name while i + 15 < last.
      for (; i + 15 < last; i += 16) {
        if (window(h, i, 0xFFFFu)) return true;
      }
      // The last sixteen start positions (some already tested) end exactly at `last`.
      return window(h, last - 15, 0xFFFFu);
    }
    alignas(16) char buf[48] = {};
    if (hay.size() <= sizeof buf) {
      // Every start position fits one window: test it on a padded copy of the name.
      std::memcpy(buf, h, hay.size());
      return window(buf, 0, (1u << (last + 1)) - 1);
    }
#endif
    for (; i <= last; ++i) {
      if (h[i] == needle[0] && h[i + 1] == needle[1] && same_bytes(h + i + 2, needle.data() + 2, needle.size() - 2)) {
        return true;
      }
    }
    return false;
  }

 private:
#if defined(__SSE2__)
  // Whether the needle starts at one of the positions p..p+15 of `h` selected by `positions`.
  bool window(const char* h, std::size_t p, unsigned positions) const {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + p + 1));
    auto mask = static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first_), _mm_cmpeq_epi8(b, second_)))) &
                positions;
    while (mask != 0) {
      const std::size_t at = p + static_cast<std::size_t>(__builtin_ctz(mask));
      if (same_bytes(h + at + 2, needle_.data() + 2, needle_.size() - 2)) return true;
      mask &= mask - 1;
    }
    return false;
  }
#endif

  std::string_view needle_;
#if defined(__SSE2__)
  __m128i first_ = _mm_setzero_si128();
  __m128i second_ = _mm_setzero_si128();
#endif
};

// From this many candidates on, verification runs on the pool.
constexpr std::size_t kParallelVerifyMin = 8192;
// The candidates are the shortest trigram list intersected with at most this many others: for a
// common word every list is long and each further merge removes almost nothing, while the check
// of the survivors is exact anyway.
constexpr std::size_t kMaxIntersections = 2;

// Keeps the items of `cand` (ascending) that occur in [begin, end) (ascending). A common word's
// trigram lists hold a large share of all nodes, so lists of similar length are merged in one
// linear pass; a short candidate list gallops through a long one instead.
void intersect_ascending(std::vector<std::uint32_t>& cand, const std::uint32_t* begin, const std::uint32_t* end) {
  std::size_t kept = 0;
  const auto list_size = static_cast<std::size_t>(end - begin);
  if (cand.size() * 16 >= list_size) {
    const std::uint32_t* it = begin;
    for (std::uint32_t c : cand) {
      while (it != end && *it < c) ++it;
      if (it == end) break;
      if (*it == c) cand[kept++] = c;
    }
  } else {
    const std::uint32_t* it = begin;
    for (std::uint32_t c : cand) {
      // Exponential steps from the last position, then a binary search inside the last step.
      std::size_t step = 1;
      const std::uint32_t* lo = it;
      while (static_cast<std::size_t>(end - lo) > step && lo[step] < c) {
        lo += step;
        step *= 2;
      }
      const std::uint32_t* hi = static_cast<std::size_t>(end - lo) > step ? lo + step + 1 : end;
      it = std::lower_bound(lo, hi, c);
      if (it == end) break;
      if (*it == c) cand[kept++] = c;
    }
  }
  cand.resize(kept);
}

}  // namespace

std::vector<NodeIndex> TermIndex::match_names(const graph::Graph& g, std::string_view needle) const {
  const std::size_t n = g.lowercase_names.size();
  const bool flat = name_offsets.size() == 2 * n + 1;
  const NameMatcher holds(needle);
  auto matches = [&](std::size_t i) {
    if (flat) {
      const std::string_view names(name_bytes);
      const std::size_t a = name_offsets[2 * i], b = name_offsets[2 * i + 1], c = name_offsets[2 * i + 2];
      return holds.in(names.substr(b, c - b)) || holds.in(names.substr(a, b - a));
    }
    const auto& [lid, llabel] = g.lowercase_names[i];
    return holds.in(llabel) || holds.in(lid);
  };
  std::vector<NodeIndex> out;
  if (needle.size() < 3 || name_gram_offsets.empty()) {
    for (std::size_t i = 0; i < n; ++i) {
      if (matches(i)) out.push_back(i);
    }
    return out;
  }
  if (name_gram_offsets.size() != name_gram_keys.size() + 1) throw InvariantError("name trigram table is malformed");
  // Every trigram of the needle must occur in a matching node's id or label: intersect the
  // needle's posting lists, shortest first, then verify the few survivors by a real search.
  const std::vector<std::uint32_t> keys = distinct_byte_grams({needle});
  struct Span {
    const std::uint32_t* begin;
    const std::uint32_t* end;
  };
  std::vector<Span> lists;
  lists.reserve(keys.size());
  for (std::uint32_t key : keys) {
    auto it = std::lower_bound(name_gram_keys.begin(), name_gram_keys.end(), key);
    if (it == name_gram_keys.end() || *it != key) return out;
    const auto k = static_cast<std::size_t>(it - name_gram_keys.begin());
    lists.push_back({name_gram_nodes.data() + name_gram_offsets[k], name_gram_nodes.data() + name_gram_offsets[k + 1]});
  }
  std::sort(lists.begin(), lists.end(),
            [](const Span& a, const Span& b) { return (a.end - a.begin) < (b.end - b.begin); });
  std::vector<std::uint32_t> cand(lists[0].begin, lists[0].end);
  for (std::size_t l = 1; l < lists.size() && l <= kMaxIntersections && cand.size() > 4; ++l) {
    intersect_ascending(cand, lists[l].begin, lists[l].end);
  }
  // A three-byte needle is its own only trigram: every node listed under it holds the needle.
  if (needle.size() == 3) {
    for (std::uint32_t c : cand) {
      if (c >= n) throw InvariantError("name trigram table names a node outside the graph");
    }
    out.assign(cand.begin(), cand.end());
    return out;
  }
  for (std::uint32_t c : cand) {
    if (c >= n) throw InvariantError("name trigram table names a node outside the graph");
  }
  // A common word leaves many thousands of candidates: they are verified on the pool, one flag
  // per candidate read back in order, so the result is the serial one whatever the scheduling.
  // Candidates are sparse in node order, so each check would wait on memory: the names a few
  // candidates ahead are requested early.
  auto check = [&](std::size_t begin, std::size_t end, std::uint8_t* ok) {
    for (std::size_t i = begin; i != end; ++i) {
      if (flat && i + 16 < end) __builtin_prefetch(&name_offsets[2 * static_cast<std::size_t>(cand[i + 16])]);
      if (flat && i + 8 < end) __builtin_prefetch(name_bytes.data() + name_offsets[2 * static_cast<std::size_t>(cand[i + 8])]);
      ok[i] = matches(cand[i]) ? 1 : 0;
    }
  };
  std::vector<std::uint8_t> ok(cand.size(), 0);
  if (cand.size() >= kParallelVerifyMin) {
    parallel::parallel_for(cand.size(), 1024,
                           [&](std::size_t begin, std::size_t end) { check(begin, end, ok.data()); });
  } else {
    check(0, cand.size(), ok.data());
  }
  for (std::size_t i = 0; i < cand.size(); ++i) {
    if (ok[i]) out.push_back(cand[i]);
  }
  return out;
}

// ---- Hubs -------------------------------------------------------------------------------------

std::vector<NodeIndex> hub_nodes(const graph::Graph& g, std::size_t k) {
  std::vector<NodeIndex> cand = graph::function_node_indices(g);
  if (cand.empty()) {
    cand.resize(g.nodes.size());
    for (std::size_t i = 0; i < cand.size(); ++i) cand[i] = i;
  }
  const std::size_t take = std::min(k, cand.size());
  // Ids are unique, so degree-then-id is a total order and a partial sort gives the same prefix as
  // a full stable sort.
  auto hub_less = [&g](NodeIndex a, NodeIndex b) {
    const std::size_t da = g.adjacency[a].size();
    const std::size_t db = g.adjacency[b].size();
    if (da != db) return da > db;
    return g.nodes[a].id < g.nodes[b].id;
  };
  std::partial_sort(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(take), cand.end(), hub_less);
  cand.resize(take);
  return cand;
}

}  // namespace selvarin::index
