// The memory's full-text index: one BM25 document per graph node, a posting map over the exact
// terms, a second one over word stems, and a character-trigram map that lets a misspelt query term
// find close vocabulary terms. Also the hub ranking used when no query term matches anything, and
// lookup aids for the staged query taken from the same graph: byte trigrams of the lower-cased node
// names (substring search), the precomputed hub order and a compact function-level flag per node.
//
// Contract: `TermIndex::build` makes the whole index from one `Graph`; after it returns nothing
// modifies the index, and its node indices are valid only for that graph. Scoring never fails and
// never tokenises: callers pass terms already produced by `text::tokenize` + `text::filter_stopwords`.
// Every result is deterministic (independent of thread count and hash order). All BM25 arithmetic
// is in 32-bit floats in one fixed order of operations, so scores are reproducible bit for bit.
//
// Thread safety: a built index is immutable; any number of threads may score against it at once.
// `build` borrows the data-parallel pool internally.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.h"

namespace selvarin::index {

using graph::NodeIndex;

// One node's entry in a posting list: the node and its weighted term frequency (3.0 per label
// occurrence, 1.0 per text occurrence).
struct Posting {
  std::uint32_t node = 0;
  float weight = 0.0f;
  friend bool operator==(const Posting&, const Posting&) = default;
};
using PostingList = std::vector<Posting>;

// A vocabulary term close to a query term, with the Jaccard index of their trigram sets.
struct FuzzyCandidate {
  std::string term;
  double similarity = 0.0;
  friend bool operator==(const FuzzyCandidate&, const FuzzyCandidate&) = default;
};

// One fuzzy expansion used by a query: (query term, vocabulary term, similarity).
struct Correction {
  std::string query_term;
  std::string vocab_term;
  double similarity = 0.0;
  friend bool operator==(const Correction&, const Correction&) = default;
};

// Map from node index to 32-bit score, kept as a dense array over the nodes plus the list of
// touched nodes, so that adding is O(1) without hashing and clearing costs only what was touched.
// Entry order carries no meaning; `nodes_ascending` gives the canonical order.
class ScoreMap {
 public:
  ScoreMap() = default;
  explicit ScoreMap(std::size_t n_nodes) { reset(n_nodes); }
  ScoreMap(ScoreMap&&) noexcept = default;
  ScoreMap& operator=(ScoreMap&&) noexcept = default;
  ScoreMap(const ScoreMap&) = delete;
  ScoreMap& operator=(const ScoreMap&) = delete;

  // Empties the map and sizes it for node indices below `n_nodes`.
  void reset(std::size_t n_nodes);
  // Empties the map, keeping its capacity.
  void clear();

  // Adds `v` to the node's entry (a new entry starts at 0.0).
  void add(std::size_t node, float v) {
    if (!present_[node]) {
      present_[node] = 1;
      touched_.push_back(static_cast<std::uint32_t>(node));
      value_[node] = 0.0f;
    }
    value_[node] += v;
  }
  // The value of a node that has an entry (no check).
  float value_of(std::size_t node) const { return value_[node]; }
  // Makes room for `n` entries in the touched list.
  void reserve(std::size_t n) { touched_.reserve(n); }
  // Replaces the value of a node that has an entry.
  void set(std::size_t node, float v) { value_[node] = v; }
  // add(p.node, value(p)) for each posting in order, for callers that have checked every node
  // against the map's size.
  template <class ValueOf>
  void add_postings(std::span<const Posting> postings, ValueOf&& value) {
    // Room for every new entry up front, so the loop writes through a plain pointer.
    std::size_t count = touched_.size();
    touched_.resize(count + postings.size());
    std::uint32_t* touched = touched_.data();
    for (const Posting& p : postings) {
      const float v = value(p);
      if (!present_[p.node]) {
        present_[p.node] = 1;
        touched[count++] = p.node;
        value_[p.node] = 0.0f;
      }
      value_[p.node] += v;
    }
    touched_.resize(count);
  }
  bool contains(std::size_t node) const { return node < present_.size() && present_[node] != 0; }
  // The node's score; 0.0 when absent.
  float get(std::size_t node) const { return contains(node) ? value_[node] : 0.0f; }
  bool empty() const noexcept { return touched_.empty(); }
  std::size_t size() const noexcept { return touched_.size(); }
  std::size_t capacity_nodes() const noexcept { return present_.size(); }
  // The nodes with an entry, in first-touch order.
  const std::vector<std::uint32_t>& nodes() const noexcept { return touched_; }
  // The nodes with an entry, ascending (sorts the internal list in place).
  const std::vector<std::uint32_t>& nodes_ascending();
  // (node, score) pairs ascending by node.
  std::vector<std::pair<std::uint32_t, float>> entries_ascending() const;

 private:
  // Values are written on first touch, so the array needs no zeroing.
  std::unique_ptr<float[]> value_;
  std::vector<std::uint8_t> present_;
  std::vector<std::uint32_t> touched_;
};

// String-keyed map with lookups by std::string_view.
template <class V>
using StringMap = std::unordered_map<std::string, V, graph::StringHash, std::equal_to<>>;

class TermIndex {
 public:
  // Builds the index of `g`: one document per node (label tokens weigh 3.0, text tokens 1.0).
  static TermIndex build(const graph::Graph& g);

  std::vector<float> doc_len;  // weighted length of each node's document
  std::vector<std::string> vocab;  // every term, ascending by bytes
  StringMap<PostingList> terms;  // term -> postings, ascending by node
  StringMap<PostingList> stems;  // stem -> postings (weights of a node's terms sharing the stem, summed)
  StringMap<std::vector<std::uint32_t>> grams;  // trigram -> ascending vocabulary positions
  // The number of distinct trigrams of each vocabulary term (the sets themselves are not kept).
  std::vector<std::uint32_t> vocab_gram_count;
  std::uint64_t n_docs = 0;
  float avgdl = 0.0f;

  // Byte-trigram postings over the graph's lower-cased ids and labels: for each distinct trigram
  // key (three bytes packed into 24 bits, ascending), the ascending nodes whose id or label holds
  // it, as `name_gram_nodes[name_gram_offsets[i] .. name_gram_offsets[i + 1])`. They let a
  // substring search verify only the nodes that can contain the needle instead of scanning all.
  std::vector<std::uint32_t> name_gram_keys;
  std::vector<std::size_t> name_gram_offsets;
  std::vector<std::uint32_t> name_gram_nodes;
  // The same lower-cased ids and labels laid end to end ("id" then "label" of node i at
  // name_bytes[name_offsets[2i] .. name_offsets[2i + 1]) and [name_offsets[2i + 1] .. name_offsets[2i + 2])),
  // so checking thousands of candidates reads one array in order instead of chasing a pointer each.
  std::string name_bytes;
  std::vector<std::size_t> name_offsets;
  // Every candidate of `hub_nodes` in hub order (degree descending, then id), so a query that
  // falls back to the hubs takes a prefix instead of ranking all function nodes again.
  std::vector<std::uint32_t> hub_order;
  // 1 for each function node, 0 otherwise: one byte per node, so passes over many seeds stay in
  // cache instead of touching every node record.
  std::vector<std::uint8_t> is_function;
  // The order in which the staged query breaks ties between equal scores: level priority, then
  // degree descending, then id (byte order). `tie_order` lists every node in it, `tie_rank` gives
  // each node's position; ids are unique, so it is total and a ranking can compare one integer
  // instead of reading node records and ids.
  std::vector<std::uint32_t> tie_order;
  std::vector<std::uint32_t> tie_rank;
  // Per node, the BM25 length term ((dl * 0.75) / avgdl + 0.25) * 1.2 of the scoring formula,
  // computed once with the same operations in the same order.
  std::vector<float> length_norm;

  // The postings of `term`, or nullptr when it is not in the vocabulary.
  const PostingList* find_term(std::string_view term) const;
  // The postings of `stem_key`, or nullptr.
  const PostingList* find_stem(std::string_view stem_key) const;

  // BM25 over `terms` of the distinct query terms (first occurrence order).
  ScoreMap score_exact(std::span<const std::string> query_terms) const;
  void score_exact(std::span<const std::string> query_terms, ScoreMap& out) const;
  // BM25 over `stems` of the stems of the distinct query terms (two terms sharing a stem add twice).
  ScoreMap score_stems(std::span<const std::string> query_terms) const;
  void score_stems(std::span<const std::string> query_terms, ScoreMap& out) const;
  // BM25 of up to three trigram-similar vocabulary terms per distinct query term, each weighted by
  // its similarity; the corrections list every expansion used, in term then candidate order.
  ScoreMap score_fuzzy(std::span<const std::string> query_terms, double threshold,
                       std::vector<Correction>& corrections) const;
  void score_fuzzy(std::span<const std::string> query_terms, double threshold, ScoreMap& out,
                   std::vector<Correction>& corrections) const;
  // Nodes (ascending) whose lower-cased id or label in `g` contains `needle`; `g` must be the
  // graph this index was built from. Same result as scanning every node, found through the name
  // trigrams when the needle has at least three bytes.
  std::vector<NodeIndex> match_names(const graph::Graph& g, std::string_view needle) const;

  // Vocabulary terms whose trigram Jaccard similarity with `term` is at least `threshold`, best
  // first (ties by term bytes), at most `max_count`.
  std::vector<FuzzyCandidate> expand_fuzzy(std::string_view term, std::size_t max_count,
                                           double threshold) const;
};

// Adds the BM25 (k1 1.2, b 0.75) of one posting list to `scores`.
void bm25_accumulate(const TermIndex& index, const PostingList& postings, ScoreMap& scores);

// The query terms without repeats, first occurrences kept in order (views into `terms`).
std::vector<std::string_view> distinct_terms(std::span<const std::string> terms);

// Up to k function nodes (every node when there is no function node) by degree descending, then
// id ascending.
std::vector<NodeIndex> hub_nodes(const graph::Graph& g, std::size_t k);

}  // namespace selvarin::index
