// Experience memory: the labelled examples `learn` stores for one question in one vector space, and
// the neighbor votes and leave-one-out evaluations computed over them.
//
// Lifecycle: an `ExperienceMemory` is built whole and never changed afterwards. The Decider holds
// each one through a shared handle; `learn` publishes a longer memory in place of the old handle, so
// a reader that took the old handle keeps a consistent list. The longer memory shares the old one's
// stored vectors: entries live in blocks that are never changed once built, a memory is a list of
// blocks, and extending it adds a block of the new entries and merges the smallest blocks while the
// last one is more than half the size of the one before it. So the blocks shrink at least by half
// from the oldest, there are at most about log2(size) of them, each entry is copied about log2(size)
// times over a memory's growth, and a learn of a few examples onto a large memory copies few entries
// (only the labels, 8 bytes an entry, are copied whole). A vote reads every block in entry order and
// gets the numbers one block would give: each similarity depends on its two vectors alone.
//
// Every similarity is a 32-bit dot product summed in component order from 0 (`dot`, computed for
// many entries at once by the shared exact kernel, bit for bit the same); the votes are 64-bit.
// Where many queries meet one memory (the votes of a batch of states, the leave-one-out
// evaluations) they go to the kernel in blocks, so each stored vector is read once per block of
// queries instead of once per query; every number is the one a single query gets.
//
// Thread safety: every member is const and touches nothing outside its arguments; any number of
// threads may vote on one memory at once. Large passes borrow the data-parallel pool; their results
// never depend on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "numeric/dot.h"

namespace selvarin::decide {

// `v` divided by max(sqrt(sum of squares in component order), 1e-12), all in 32-bit floats. An empty
// vector stays empty. Used for queries here and for the vectors `learn` stores.
std::vector<float> normalized(std::span<const float> v);

// One stored example: a unit vector and the index of the option it was labelled with (a choice's
// label position, a score level, or 0/1 for false/true).
struct MemoryEntry {
  std::vector<float> vector;
  std::uint64_t label = 0;
};

// The soft vote: a distribution over the n options, and how many neighbors were chosen.
struct SoftVotes {
  std::vector<double> votes;
  std::size_t neighbors = 0;
};

// The neighbor count and temperature of a second soft vote taken from the same pass.
struct SoftVoteSettings {
  std::size_t k = 8;
  double temperature = 0.2;
};

// Every vote a decision takes on one query, from one pass over the memory.
struct QueryVotes {
  SoftVotes soft;
  std::vector<std::uint64_t> counts;
  std::optional<std::vector<double>> second;  // the second soft vote, when one was asked for
};

// The two evaluations `learn` stores for a memory.
struct Trusts {
  double trust = 0.0;
  double override_trust = 0.0;
};

// The best cell of the leave-one-out grid over neighbor counts and temperatures.
struct GridChoice {
  double accuracy = 0.0;
  std::uint64_t k = 8;
  double temperature = 0.2;
};

// A run of entries with their vectors packed for the dense kernel; never changed once built, shared
// by every memory that contains it (experience.cpp).
struct ExperienceBlock;

class ExperienceMemory {
 public:
  ExperienceMemory() = default;
  // Packs the vectors once for the dense kernel, in one block. At most 2^32 - 1 entries (votes name
  // them by 32-bit positions).
  explicit ExperienceMemory(std::vector<MemoryEntry> entries);
  // The entries of `base` followed by `added`, sharing base's blocks except those merged with the new
  // one (see the file comment); `base` is unchanged. The same limit.
  ExperienceMemory(const ExperienceMemory& base, std::vector<MemoryEntry> added);

  // Entry i, oldest first; i below size().
  const MemoryEntry& entry(std::size_t i) const;
  // Every entry's label, oldest first.
  std::span<const std::uint64_t> labels() const { return labels_; }
  // How many blocks hold the entries.
  std::size_t blocks() const { return blocks_.size(); }
  // A number no other memory built in this process carries (0 for the empty default one): the
  // identity of the experience a decision was computed from, where equal sizes cannot tell two
  // memories apart (a `forget` followed by as many new examples).
  std::uint64_t serial() const noexcept { return serial_; }
  std::size_t size() const { return labels_.size(); }
  bool empty() const { return labels_.empty(); }

  // out[i] = dot(query, vector of entry i) for every entry; `out` holds size() items.
  void similarities(std::span<const float> query, std::span<float> out) const;
  // out[j * size() + i] = dot(queries[j], vector of entry i): a queries.size() x size() matrix,
  // row-major, computed with each block read once for all the queries.
  void similarities_many(std::span<const std::span<const float>> queries, std::span<float> out) const;

  // Similarity-weighted vote of the min(k, size) entries nearest to the normalised query:
  // exp((similarity - best) / max(T, 1e-6)) per neighbor, summed per label below n, divided by
  // max(sum, 1e-12). Labels of n or more count as neighbors but add nothing.
  SoftVotes soft_votes(std::span<const float> query, std::size_t n, std::size_t k,
                       double temperature) const;

  // Plain label counts (max(n, 1) slots) of the min(k, candidates) nearest entries; `excluded`, when
  // given, takes that one entry out of the candidates.
  std::vector<std::uint64_t> count_votes(std::span<const float> query, std::size_t n, std::size_t k,
                                         std::optional<std::size_t> excluded = std::nullopt) const;

  // soft_votes(query, n, k, temperature), count_votes(query, n, k) and, when `second` is given,
  // soft_votes(query, n, second->k, second->temperature).votes, with the similarities computed once.
  QueryVotes votes(std::span<const float> query, std::size_t n, std::size_t k, double temperature,
                   std::optional<SoftVoteSettings> second = std::nullopt) const;

  // votes(queries[j], n, k, temperature, second) for every j, in query order, from kernel passes
  // that take many queries at once. Large batches are judged on the thread pool.
  std::vector<QueryVotes> votes_many(std::span<const std::span<const float>> queries, std::size_t n,
                                     std::size_t k, double temperature,
                                     std::optional<SoftVoteSettings> second = std::nullopt) const;

  // Auto-trust: leave-one-out soft-vote accuracy (k 8, T 0.2, ties to the higher option) scaled
  // against always answering the commonest label, clamped to [0, 1]; 0 below 4 entries or when
  // every entry shares one label. At most 2000 entries are evaluated.
  double trust(std::size_t n) const;

  // Override trust: leave-one-out accuracy of count votes with k neighbors (ties to the lower
  // option); 0 below 2 entries or with k 0. At most 2000 entries are evaluated.
  double count_vote_accuracy(std::size_t n, std::size_t k) const;

  // The first cell, in k-major order of k {1, 2, 4, 8, 16, 32} x T {0.02, 0.05, 0.1, 0.2, 1.0},
  // with the highest leave-one-out soft-vote accuracy; (0, 8, 0.2) below 2 entries. At most 2000
  // entries are evaluated, each with one neighbor list scoring all cells.
  GridChoice select_k_temperature(std::size_t n) const;

  // {trust(n), count_vote_accuracy(n, k)}, with the sampled entries scored in the same kernel passes.
  Trusts trusts(std::size_t n, std::size_t k) const;

 private:
  std::vector<std::shared_ptr<const ExperienceBlock>> blocks_;  // in entry order, none empty
  std::vector<std::size_t> block_start_;                          // the first entry of each block
  std::vector<std::uint64_t> labels_;                             // every entry's, in entry order
  std::uint64_t serial_ = 0;
};

// The entries evaluated by the leave-one-out measures: every index up to 2000 entries, else the
// 2000 indices floor(j * size / 2000).
std::vector<std::size_t> evaluation_sample(std::size_t size);

// How many queries one kernel pass takes against `rows` stored vectors: enough to reuse each stored
// vector many times from cache, few enough that the pass's scores (queries x rows numbers) stay
// near 8 million, whatever the batch.
std::size_t queries_per_pass(std::size_t rows);

}  // namespace selvarin::decide
