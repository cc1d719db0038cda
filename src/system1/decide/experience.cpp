// Neighbor votes and leave-one-out evaluations over an experience memory.
//
// Every vote scans the memory once (one kernel pass over the packed entries, the same numbers as one
// `dot` per entry) and picks its nearest entries with a partial selection (`std::nth_element`, expected
// linear time), never a full sort. Which of several equally similar entries at the cut are chosen is
// left to the selection; everything else is fixed. The votes a decision takes together share one scan,
// each selecting from its own copy of the candidates in memory order, so each picks exactly what it
// would pick alone.
//
// The stored vectors come from an embedder or a model and are finite. Should a similarity not be a
// number anyway, it ranks below every number, the best similarity skips it, and a neighbor whose
// weight is not finite adds nothing, so a vote never turns into NaN.
#include "system1/decide/experience.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

#include "core/parallel.h"

namespace selvarin::decide {

float dot(std::span<const float> a, std::span<const float> b) { return numeric::dot(a, b, 0.0f); }

namespace {

// The least norm a query is divided by, so a zero query stays zero.
constexpr float kLeastQueryNorm = 1e-12f;
// The least temperature of a soft vote (a NaN temperature counts as it too).
constexpr double kLeastTemperature = 1e-6;
// The least divisor of a soft vote's normalisation, so votes that are all zero stay zero.
constexpr double kLeastVoteSum = 1e-12;
// The most entries a leave-one-out evaluation samples.
constexpr std::uint64_t kSampleCap = 2000;
// Auto-trust: none below this many entries; its votes take this many neighbors at this temperature.
constexpr std::size_t kTrustLeastEntries = 4;
constexpr std::size_t kTrustNeighbors = 8;
constexpr double kTrustTemperature = 0.2;
// The override trust and the grid need an entry and at least one other.
constexpr std::size_t kLeaveOneOutLeastEntries = 2;
// Below about a million similarities the thread pool costs more than it saves.
constexpr std::size_t kParallelSimilarities = std::size_t{1} << 20;

// Rows per packed chunk: 1024 rows of 384 floats (1.5 MB) stay in a core's cache while a block of
// queries runs over them, so the evaluations read the memory once per block, not once per query.
constexpr std::size_t kChunkRows = 1024;
// Queries that share one walk over the chunks.
constexpr std::size_t kBlockQueries = 16;

}  // namespace

namespace {
std::atomic<std::uint64_t> g_last_serial{0};
}  // namespace

ExperienceMemory::ExperienceMemory(std::vector<MemoryEntry> entries)
    : entries_(std::move(entries)), serial_(g_last_serial.fetch_add(1, std::memory_order_relaxed) + 1) {
  for (std::size_t start = 0; start < entries_.size(); start += kChunkRows) {
    const std::size_t count = std::min(kChunkRows, entries_.size() - start);
    chunks_.emplace_back(count, [this, start](std::size_t i) { return std::span<const float>(entries_[start + i].vector); });
  }
}

std::vector<float> normalized(std::span<const float> v) {
  float squares = 0.0f;
  for (float x : v) squares += x * x;
  const float norm = std::max(std::sqrt(squares), kLeastQueryNorm);
  std::vector<float> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i] / norm;
  return out;
}

std::vector<std::size_t> evaluation_sample(std::size_t size) {
  std::vector<std::size_t> sample;
  if (size <= kSampleCap) {
    sample.resize(size);
    for (std::size_t i = 0; i < size; ++i) sample[i] = i;
    return sample;
  }
  sample.resize(kSampleCap);
  for (std::uint64_t j = 0; j < kSampleCap; ++j) {
    sample[j] = static_cast<std::size_t>(j * static_cast<std::uint64_t>(size) / kSampleCap);
  }
  return sample;
}

namespace {

struct Candidate {
  float similarity;
  std::uint64_t label;
};

// NaN ranks below every number, so the ordering stays a strict weak order.
inline float rank_of(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }

inline bool nearer(const Candidate& a, const Candidate& b) {
  return rank_of(a.similarity) > rank_of(b.similarity);
}

// Moves the m most similar candidates to the front (in no particular order); returns m.
std::size_t select_nearest(std::vector<Candidate>& candidates, std::size_t k) {
  const std::size_t m = std::min(k, candidates.size());
  if (m > 0 && m < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(m - 1),
                     candidates.end(), nearer);
  }
  return m;
}

// The best similarity among the first m, skipping NaN, widened; -inf when there is none.
double best_similarity(const std::vector<Candidate>& candidates, std::size_t m) {
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m; ++i) {
    const float s = candidates[i].similarity;
    if (!std::isnan(s)) best = std::max(best, static_cast<double>(s));
  }
  return best;
}

// Adds exp((similarity - best) / temperature) of each of the first m candidates to its label's slot.
void add_weights(const std::vector<Candidate>& candidates, std::size_t m, double best,
                 double temperature, std::vector<double>& votes) {
  for (std::size_t i = 0; i < m; ++i) {
    const Candidate& c = candidates[i];
    if (c.label >= votes.size()) continue;
    const double weight = std::exp((static_cast<double>(c.similarity) - best) / temperature);
    if (std::isfinite(weight)) votes[c.label] += weight;
  }
}

// The similarities of `query` to every entry, in entry order, chunk by chunk.
void score_rows(const std::vector<numeric::PackedRows>& chunks, std::span<const float> query, std::span<float> out) {
  std::size_t offset = 0;
  for (const numeric::PackedRows& chunk : chunks) {
    chunk.dot_rows(query, 0.0f, out.subspan(offset, chunk.size()));
    offset += chunk.size();
  }
}

// (similarity, label) of every entry except `excluded`, in memory order.
void candidates_from(const std::vector<MemoryEntry>& entries, std::span<const float> similarity,
                     std::optional<std::size_t> excluded, std::vector<Candidate>& out) {
  out.clear();
  out.reserve(entries.size());
  for (std::size_t j = 0; j < entries.size(); ++j) {
    if (excluded && *excluded == j) continue;
    out.push_back({similarity[j], entries[j].label});
  }
}

// Candidates of one query against the whole memory.
std::vector<Candidate> similarities(const std::vector<MemoryEntry>& entries,
                                    const std::vector<numeric::PackedRows>& chunks, std::span<const float> query,
                                    std::optional<std::size_t> excluded) {
  std::vector<float> similarity(entries.size());
  score_rows(chunks, query, similarity);
  std::vector<Candidate> out;
  candidates_from(entries, similarity, excluded, out);
  return out;
}

// The count vote over prepared candidates: label counts (max(n, 1) slots) of the min(k, candidates)
// most similar ones.
std::vector<std::uint64_t> count_nearest(std::vector<Candidate>& candidates, std::size_t n, std::size_t k) {
  std::vector<std::uint64_t> counts(std::max<std::size_t>(n, 1), 0);
  const std::size_t m = select_nearest(candidates, k);
  for (std::size_t i = 0; i < m; ++i) {
    if (candidates[i].label < counts.size()) ++counts[candidates[i].label];
  }
  return counts;
}

// Runs `score(i, candidates, tally)` for every sampled entry i, with the leave-one-out candidates of
// `query_of(i)` (entry i left out). Samples go in blocks of kBlockQueries that walk the packed chunks
// together; blocks are spread over the thread pool when the work is large enough, each with its own
// buffers and tally, added into the total at its end. Each sample is scored alone and the tallies are
// integer counts, so the result does not depend on the scheduling.
template <std::size_t Width, class Query, class Score>
std::array<std::uint64_t, Width> tally_samples(const std::vector<MemoryEntry>& entries,
                                               const std::vector<numeric::PackedRows>& chunks,
                                               const std::vector<std::size_t>& sample, Query query_of, Score score) {
  const std::size_t total = entries.size();
  auto run_block = [&](std::size_t begin, std::size_t end, std::array<std::uint64_t, Width>& tally) {
    std::vector<std::vector<float>> queries;
    queries.reserve(end - begin);
    for (std::size_t p = begin; p < end; ++p) queries.push_back(query_of(sample[p]));
    std::vector<float> similarity((end - begin) * total);
    std::size_t offset = 0;
    for (const numeric::PackedRows& chunk : chunks) {
      for (std::size_t q = 0; q < queries.size(); ++q) {
        chunk.dot_rows(queries[q], 0.0f, std::span<float>(similarity).subspan(q * total + offset, chunk.size()));
      }
      offset += chunk.size();
    }
    std::vector<Candidate> candidates;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      const std::size_t i = sample[begin + q];
      candidates_from(entries, std::span<const float>(similarity).subspan(q * total, total), i, candidates);
      score(i, candidates, tally);
    }
  };
  const std::size_t blocks = (sample.size() + kBlockQueries - 1) / kBlockQueries;
  std::array<std::uint64_t, Width> sum{};
  if (sample.size() * total < kParallelSimilarities) {
    for (std::size_t b = 0; b < blocks; ++b) {
      run_block(b * kBlockQueries, std::min(sample.size(), (b + 1) * kBlockQueries), sum);
    }
    return sum;
  }
  std::array<std::atomic<std::uint64_t>, Width> shared{};
  parallel::parallel_for(blocks, 1, [&](std::size_t first, std::size_t last) {
    std::array<std::uint64_t, Width> tally{};
    for (std::size_t b = first; b != last; ++b) {
      run_block(b * kBlockQueries, std::min(sample.size(), (b + 1) * kBlockQueries), tally);
    }
    for (std::size_t c = 0; c < Width; ++c) shared[c].fetch_add(tally[c], std::memory_order_relaxed);
  });
  for (std::size_t c = 0; c < Width; ++c) sum[c] = shared[c].load(std::memory_order_relaxed);
  return sum;
}

// The soft vote over prepared candidates (reordered by the selection).
SoftVotes soft_nearest(std::vector<Candidate>& candidates, std::size_t n, std::size_t k, double temperature) {
  SoftVotes out;
  out.votes.assign(n, 0.0);
  const std::size_t m = select_nearest(candidates, k);
  const double best = best_similarity(candidates, m);
  const double t = std::isnan(temperature) ? kLeastTemperature : std::max(temperature, kLeastTemperature);
  add_weights(candidates, m, best, t, out.votes);
  double sum = 0.0;
  for (double v : out.votes) sum += v;
  const double divisor = std::max(sum, kLeastVoteSum);
  for (double& v : out.votes) v /= divisor;
  out.neighbors = m;
  return out;
}

// Index of the largest vote; ties go to the lowest index (or the highest with `prefer_high`).
template <class T>
std::size_t argmax(const std::vector<T>& votes, bool prefer_high) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < votes.size(); ++i) {
    if (prefer_high ? votes[i] >= votes[best] : votes[i] > votes[best]) best = i;
  }
  return best;
}

}  // namespace

SoftVotes ExperienceMemory::soft_votes(std::span<const float> query, std::size_t n, std::size_t k,
                                       double temperature) const {
  std::vector<Candidate> candidates = similarities(entries_, chunks_, normalized(query), std::nullopt);
  return soft_nearest(candidates, n, k, temperature);
}

std::vector<std::uint64_t> ExperienceMemory::count_votes(std::span<const float> query,
                                                         std::size_t n, std::size_t k,
                                                         std::optional<std::size_t> excluded) const {
  std::vector<Candidate> candidates = similarities(entries_, chunks_, normalized(query), excluded);
  return count_nearest(candidates, n, k);
}

QueryVotes ExperienceMemory::votes(std::span<const float> query, std::size_t n, std::size_t k,
                                   double temperature, std::optional<SoftVoteSettings> second) const {
  std::vector<Candidate> candidates = similarities(entries_, chunks_, normalized(query), std::nullopt);
  // The selection reorders what it is given; each vote but the last gets a copy in memory order.
  std::vector<Candidate> scratch(candidates);
  QueryVotes out;
  out.soft = soft_nearest(scratch, n, k, temperature);
  if (second) {
    scratch = candidates;
    out.second = soft_nearest(scratch, n, second->k, second->temperature).votes;
  }
  out.counts = count_nearest(candidates, n, k);
  return out;
}

double ExperienceMemory::trust(std::size_t n) const {
  const std::size_t total = entries_.size();
  if (total < kTrustLeastEntries) return 0.0;
  const std::size_t slots = std::max<std::size_t>(n, 1);
  std::vector<std::uint64_t> per_label(slots, 0);
  for (const MemoryEntry& e : entries_) {
    if (e.label < slots) ++per_label[e.label];
  }
  const double base = static_cast<double>(*std::max_element(per_label.begin(), per_label.end())) /
                      static_cast<double>(total);
  if (base >= 1.0) return 0.0;

  const std::vector<std::size_t> sample = evaluation_sample(total);
  // Stored vectors are unit length already, so entry i is its own query as it is.
  const auto own = [this](std::size_t i) { return entries_[i].vector; };
  const auto [correct] = tally_samples<1>(entries_, chunks_, sample, own, [&](std::size_t i,
                                                                            std::vector<Candidate>& candidates,
                                                                            std::array<std::uint64_t, 1>& tally) {
    const std::size_t m = select_nearest(candidates, kTrustNeighbors);
    const double best = best_similarity(candidates, m);
    std::vector<double> votes(slots, 0.0);
    add_weights(candidates, m, best, kTrustTemperature, votes);
    const std::size_t predicted = n < 2 ? 0 : argmax(votes, /*prefer_high=*/true);
    if (predicted == entries_[i].label) ++tally[0];
  });
  const double acc = static_cast<double>(correct) / static_cast<double>(sample.size());
  return std::clamp((acc - base) / (1.0 - base), 0.0, 1.0);
}

double ExperienceMemory::count_vote_accuracy(std::size_t n, std::size_t k) const {
  if (entries_.size() < kLeaveOneOutLeastEntries || k == 0) return 0.0;
  const std::vector<std::size_t> sample = evaluation_sample(entries_.size());
  // The count vote with entry i's vector as the query (normalised again, as every query is) and
  // entry i left out.
  const auto query = [this](std::size_t i) { return normalized(entries_[i].vector); };
  const auto [correct] = tally_samples<1>(entries_, chunks_, sample, query, [&](std::size_t i,
                                                                              std::vector<Candidate>& candidates,
                                                                              std::array<std::uint64_t, 1>& tally) {
    if (argmax(count_nearest(candidates, n, k), /*prefer_high=*/false) == entries_[i].label) ++tally[0];
  });
  return static_cast<double>(correct) / static_cast<double>(sample.size());
}

GridChoice ExperienceMemory::select_k_temperature(std::size_t n) const {
  static constexpr std::size_t kKs[] = {1, 2, 4, 8, 16, 32};
  static constexpr double kTemperatures[] = {0.02, 0.05, 0.1, 0.2, 1.0};
  constexpr std::size_t kCells = std::size(kKs) * std::size(kTemperatures);

  const std::size_t total = entries_.size();
  if (total < kLeaveOneOutLeastEntries) return {};
  // Each sample's neighbor list reaches as far as the largest k of the grid.
  const std::size_t m = std::min<std::size_t>(total - 1, kKs[std::size(kKs) - 1]);
  const std::size_t slots = std::max<std::size_t>(n, 1);
  const std::vector<std::size_t> sample = evaluation_sample(total);

  const auto own = [this](std::size_t i) { return entries_[i].vector; };
  const std::array<std::uint64_t, kCells> counters = tally_samples<kCells>(
      entries_, chunks_, sample, own,
      [&](std::size_t i, std::vector<Candidate>& candidates, std::array<std::uint64_t, kCells>& tally) {
        select_nearest(candidates, m);
        std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(m), nearer);
        const double best = static_cast<double>(candidates[0].similarity);
        std::vector<double> votes(slots);
        std::size_t cell = 0;
        for (std::size_t k : kKs) {
          for (double t : kTemperatures) {
            std::fill(votes.begin(), votes.end(), 0.0);
            add_weights(candidates, std::min(k, m), best, t, votes);
            if (argmax(votes, /*prefer_high=*/false) == entries_[i].label) ++tally[cell];
            ++cell;
          }
        }
      });

  std::size_t winner = 0;
  for (std::size_t c = 1; c < kCells; ++c) {
    if (counters[c] > counters[winner]) winner = c;
  }
  return {static_cast<double>(counters[winner]) / static_cast<double>(sample.size()),
          kKs[winner / std::size(kTemperatures)], kTemperatures[winner % std::size(kTemperatures)]};
}

}  // namespace selvarin::decide
