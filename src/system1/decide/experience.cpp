// Neighbor votes and leave-one-out evaluations over an experience memory.
//
// Every vote scans the memory once (one kernel pass over each block of packed entries, the same
// numbers as one `dot` per entry) and picks its nearest entries with a partial selection
// (`std::nth_element`, expected linear time), never a full sort. Which of several equally similar entries at the cut are chosen is
// left to the selection; everything else is fixed. The votes a decision takes together share one scan,
// each selecting from its own copy of the candidates in memory order, so each picks exactly what it
// would pick alone.
//
// A vote whose answer does not depend on how the selection arranges its neighbors takes them from a
// cheaper scan that keeps the best few seen so far: the counts, when no other entry ties with the
// last neighbor (then every selection chooses that one set); the grid's cells, when the neighbors
// also differ from each other (then every sort puts them in one order); the trust vote, when its
// winner leads by more than any order of adding the weights could change. Otherwise they take the
// selection, so every answer is the selection's.
//
// Many queries against one memory (a batch of states, the sampled entries of an evaluation) are
// scored in passes of several queries at once: the kernel then reads each stored vector once per
// pass, not once per query, and its numbers are the one-query numbers bit for bit. Each query's
// candidates are then built from its row of the pass exactly as a lone query builds them, so every
// selection sees the same list in the same order and picks the same entries. The pass's rows are
// judged on the thread pool, each by one task with buffers of its own (a task never shares scratch
// with another, even one its thread runs while it waits), and the evaluations add integer tallies,
// so no result depends on the scheduling.
//
// The stored vectors come from an embedder or a model and are finite. Should a similarity not be a
// number anyway, it ranks below every number, the best similarity skips it, and a neighbor whose
// weight is not finite adds nothing, so a vote never turns into NaN.
#include "system1/decide/experience.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/invariant.h"
#include "core/parallel.h"

namespace selvarin::decide {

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

// A pass's scores: about 8 million (32 MB of floats), between 16 and 256 queries, a multiple of 8
// (the widest tile of the kernel).
constexpr std::size_t kPassScores = std::size_t{1} << 23;
constexpr std::size_t kLeastPassQueries = 16;
constexpr std::size_t kMostPassQueries = 256;
// Candidates a pass must judge before its queries go to the pool, and per task there.
constexpr std::size_t kParallelCandidates = std::size_t{1} << 16;
constexpr std::size_t kTaskCandidates = std::size_t{1} << 15;

std::atomic<std::uint64_t> g_last_serial{0};

}  // namespace

namespace {

// A vote names its candidates by 32-bit positions.
void check_positions(std::size_t size) {
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    throw InvariantError("experience memory: more entries than a vote can name");
  }
}

std::uint64_t next_serial() { return g_last_serial.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace

struct ExperienceBlock {
  explicit ExperienceBlock(std::vector<MemoryEntry> made)
      : entries(std::move(made)),
        packed(entries.size(), [this](std::size_t i) { return std::span<const float>(entries[i].vector); }) {}

  std::vector<MemoryEntry> entries;
  numeric::PackedRows packed;  // the entries' vectors, in entry order
};

ExperienceMemory::ExperienceMemory(std::vector<MemoryEntry> entries) : serial_(next_serial()) {
  check_positions(entries.size());
  labels_.reserve(entries.size());
  for (const MemoryEntry& e : entries) labels_.push_back(e.label);
  if (entries.empty()) return;
  blocks_.push_back(std::make_shared<const ExperienceBlock>(std::move(entries)));
  block_start_.push_back(0);
}

ExperienceMemory::ExperienceMemory(const ExperienceMemory& base, std::vector<MemoryEntry> added)
    : blocks_(base.blocks_), block_start_(base.block_start_), serial_(next_serial()) {
  check_positions(base.size() + added.size());
  labels_.reserve(base.size() + added.size());
  labels_.assign(base.labels_.begin(), base.labels_.end());
  for (const MemoryEntry& e : added) labels_.push_back(e.label);
  if (added.empty()) return;
  // The newest blocks join the added entries while the one before them is less than twice as large.
  std::size_t keep = blocks_.size();
  std::size_t merged = added.size();
  while (keep > 0 && blocks_[keep - 1]->entries.size() < 2 * merged) {
    merged += blocks_[keep - 1]->entries.size();
    --keep;
  }
  std::vector<MemoryEntry> entries;
  if (keep == blocks_.size()) {
    entries = std::move(added);
  } else {
    entries.reserve(merged);
    for (std::size_t b = keep; b < blocks_.size(); ++b) {
      entries.insert(entries.end(), blocks_[b]->entries.begin(), blocks_[b]->entries.end());
    }
    entries.insert(entries.end(), std::make_move_iterator(added.begin()), std::make_move_iterator(added.end()));
  }
  const std::size_t start = keep == 0 ? 0 : block_start_[keep - 1] + blocks_[keep - 1]->entries.size();
  auto block = std::make_shared<const ExperienceBlock>(std::move(entries));
  blocks_.resize(keep);
  block_start_.resize(keep);
  blocks_.push_back(std::move(block));
  block_start_.push_back(start);
}

const MemoryEntry& ExperienceMemory::entry(std::size_t i) const {
  if (i >= size()) throw InvariantError("experience memory: entry past the end");
  const auto after = std::upper_bound(block_start_.begin(), block_start_.end(), i);
  const std::size_t b = static_cast<std::size_t>(after - block_start_.begin()) - 1;
  return blocks_[b]->entries[i - block_start_[b]];
}

void ExperienceMemory::similarities(std::span<const float> query, std::span<float> out) const {
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const numeric::PackedRows& packed = blocks_[b]->packed;
    packed.dot_rows(query, 0.0f, out.subspan(block_start_[b], packed.size()));
  }
}

void ExperienceMemory::similarities_many(std::span<const std::span<const float>> queries, std::span<float> out) const {
  if (blocks_.size() == 1) {
    blocks_[0]->packed.dot_rows_many(queries, 0.0f, out);
    return;
  }
  // Each block fills its columns of every query's row.
  const std::size_t total = size();
  std::vector<float> part;
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    const numeric::PackedRows& packed = blocks_[b]->packed;
    const std::size_t rows = packed.size();
    part.resize(queries.size() * rows);
    packed.dot_rows_many(queries, 0.0f, part);
    for (std::size_t j = 0; j < queries.size(); ++j) {
      std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(j * rows), rows,
                  out.begin() + static_cast<std::ptrdiff_t>(j * total + block_start_[b]));
    }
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

std::size_t queries_per_pass(std::size_t rows) {
  const std::size_t fit = kPassScores / std::max<std::size_t>(rows, 1) / 8 * 8;
  return std::clamp(fit, kLeastPassQueries, kMostPassQueries);
}

namespace {

// NaN ranks below every number, so the ordering stays a strict weak order.
inline float rank_of(float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; }

// An entry taking part in a vote: its similarity as it ranks, and its position in the memory (eight
// bytes, so a selection moves little memory). A NaN similarity is kept as -inf: it ranks the same,
// the best similarity passes it over the same, and it weighs the same nothing: exp((-inf - best) / T)
// is 0 when the best is a number and NaN (skipped) when it is not.
struct Candidate {
  float similarity;
  std::uint32_t entry;
};

inline bool nearer(const Candidate& a, const Candidate& b) { return a.similarity > b.similarity; }

// Moves the m most similar candidates to the front (in no particular order); returns m.
std::size_t select_nearest(std::vector<Candidate>& candidates, std::size_t k) {
  const std::size_t m = std::min(k, candidates.size());
  if (m > 0 && m < candidates.size()) {
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(m - 1),
                     candidates.end(), nearer);
  }
  return m;
}

// The most neighbors `scan_nearest` keeps: the grid's largest k.
constexpr std::size_t kMostScanned = 32;

// The m = min(k, entries of the row but `skip`) nearest entries of a row of similarities, found in
// one pass that keeps the best m seen so far, nearest first: most entries fail one comparison with
// the m-th, where a selection of the whole list would move them about. `only_choice` tells whether
// no other entry ranks equal to the m-th, so that these m are the set any selection of m chooses;
// `distinct`, whether they rank apart from each other too, so that theirs is the order any sort of
// them gives. Where either is false, a vote whose answer depends on it takes the full selection.
struct Scanned {
  std::array<Candidate, kMostScanned> nearest;
  std::size_t m = 0;
  bool only_choice = true;
  bool distinct = true;
};

Scanned scan_nearest(std::span<const float> row, std::size_t skip, std::size_t k) {
  Scanned out;
  if (k > kMostScanned) throw InvariantError("scan_nearest: more neighbors than it keeps");
  const std::size_t m = std::min(k, row.size() - (skip < row.size() ? 1 : 0));
  out.m = m;
  if (m == 0) return out;
  Candidate* near = out.nearest.data();
  std::size_t filled = 0;
  bool left_out = false;
  float best_left_out = -std::numeric_limits<float>::infinity();
  float cut = -std::numeric_limits<float>::infinity();
  for (std::size_t j = 0; j < row.size(); ++j) {
    if (j == skip) continue;
    const float r = rank_of(row[j]);
    if (filled == m) {
      if (!(r > cut)) {
        left_out = true;
        best_left_out = std::max(best_left_out, r);
        continue;
      }
      left_out = true;
      best_left_out = std::max(best_left_out, cut);
      --filled;
    }
    // Insert after every kept entry that ranks at least as near.
    std::size_t at = filled;
    while (at > 0 && near[at - 1].similarity < r) {
      near[at] = near[at - 1];
      --at;
    }
    near[at] = {r, static_cast<std::uint32_t>(j)};
    ++filled;
    cut = near[filled - 1].similarity;
  }
  out.only_choice = !left_out || best_left_out < cut;
  for (std::size_t i = 1; i < m; ++i) out.distinct = out.distinct && near[i].similarity < near[i - 1].similarity;
  return out;
}

// The best similarity among the first m, skipping NaN, widened; -inf when there is none.
double best_similarity(std::span<const Candidate> candidates, std::size_t m) {
  double best = -std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < m; ++i) {
    const float s = candidates[i].similarity;
    if (!std::isnan(s)) best = std::max(best, static_cast<double>(s));
  }
  return best;
}

// Adds exp((similarity - best) / temperature) of each of the first m candidates to its label's slot.
void add_weights(std::span<const std::uint64_t> labels, std::span<const Candidate> candidates, std::size_t m,
                 double best, double temperature, std::vector<double>& votes) {
  for (std::size_t i = 0; i < m; ++i) {
    const Candidate& c = candidates[i];
    const std::uint64_t label = labels[c.entry];
    if (label >= votes.size()) continue;
    const double weight = std::exp((static_cast<double>(c.similarity) - best) / temperature);
    if (std::isfinite(weight)) votes[label] += weight;
  }
}

// The candidates of every entry except `excluded`, in memory order.
void candidates_from(std::span<const float> similarity, std::optional<std::size_t> excluded,
                     std::vector<Candidate>& out) {
  const std::size_t skip = excluded.value_or(similarity.size());
  out.clear();
  out.reserve(similarity.size());
  for (std::size_t j = 0; j < similarity.size(); ++j) {
    if (j != skip) out.push_back({rank_of(similarity[j]), static_cast<std::uint32_t>(j)});
  }
}

// Candidates of one query against the whole memory.
std::vector<Candidate> candidates_of(const ExperienceMemory& memory, std::span<const float> query,
                                     std::optional<std::size_t> excluded) {
  std::vector<float> similarity(memory.size());
  memory.similarities(query, similarity);
  std::vector<Candidate> out;
  candidates_from(similarity, excluded, out);
  return out;
}

// The label counts (max(n, 1) slots) of the first m candidates.
std::vector<std::uint64_t> count_first(std::span<const std::uint64_t> labels, std::span<const Candidate> candidates,
                                       std::size_t n, std::size_t m) {
  std::vector<std::uint64_t> counts(std::max<std::size_t>(n, 1), 0);
  for (std::size_t i = 0; i < m; ++i) {
    const std::uint64_t label = labels[candidates[i].entry];
    if (label < counts.size()) ++counts[label];
  }
  return counts;
}

// The count vote over prepared candidates: label counts (max(n, 1) slots) of the min(k, candidates)
// most similar ones.
std::vector<std::uint64_t> count_nearest(std::span<const std::uint64_t> labels, std::vector<Candidate>& candidates,
                                         std::size_t n, std::size_t k) {
  const std::size_t m = select_nearest(candidates, k);
  return count_first(labels, candidates, n, m);
}

// The soft vote over prepared candidates (reordered by the selection).
SoftVotes soft_nearest(std::span<const std::uint64_t> labels, std::vector<Candidate>& candidates, std::size_t n,
                       std::size_t k, double temperature) {
  SoftVotes out;
  out.votes.assign(n, 0.0);
  const std::size_t m = select_nearest(candidates, k);
  const double best = best_similarity(candidates, m);
  const double t = std::isnan(temperature) ? kLeastTemperature : std::max(temperature, kLeastTemperature);
  add_weights(labels, candidates, m, best, t, out.votes);
  double sum = 0.0;
  for (double v : out.votes) sum += v;
  const double divisor = std::max(sum, kLeastVoteSum);
  for (double& v : out.votes) v /= divisor;
  out.neighbors = m;
  return out;
}

// Every vote of one query, from its similarities to the entries in memory order. `candidates` and
// `scratch` are the caller's buffers, reused from query to query.
QueryVotes votes_from(std::span<const std::uint64_t> labels, std::span<const float> similarity, std::size_t n,
                      std::size_t k, double temperature, const std::optional<SoftVoteSettings>& second,
                      std::vector<Candidate>& candidates, std::vector<Candidate>& scratch) {
  QueryVotes out;
  // The counts depend on the set of neighbors alone: when one scan shows that only one set can be
  // chosen, they come from it.
  bool counted = false;
  if (k <= kMostScanned) {
    const Scanned near = scan_nearest(similarity, similarity.size(), k);
    if (near.only_choice) {
      out.counts = count_first(labels, near.nearest, n, near.m);
      counted = true;
    }
  }
  candidates_from(similarity, std::nullopt, candidates);
  // The selection reorders what it is given; each vote but the last gets a copy in memory order.
  if (second) {
    scratch = candidates;
    out.second = soft_nearest(labels, scratch, n, second->k, second->temperature).votes;
  }
  if (!counted) {
    scratch = candidates;
    out.counts = count_nearest(labels, scratch, n, k);
  }
  out.soft = soft_nearest(labels, candidates, n, k, temperature);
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

// The index of the largest of `votes`, ties to the highest, when it leads every other by more than
// the order of adding could ever change: a vote here sums at most 32 weights of at most 1, and two
// orders of adding them differ by less than 1e-14 of the sum, so a lead of a 1e-12 share holds in
// every order. Nothing when the lead is smaller (or every vote is 0).
std::optional<std::size_t> clear_winner(const std::vector<double>& votes) {
  const std::size_t top = argmax(votes, /*prefer_high=*/true);
  for (std::size_t x = 0; x < votes.size(); ++x) {
    if (x != top && !(votes[x] < votes[top] * (1.0 - 1e-12))) return std::nullopt;
  }
  return top;
}

// Runs `body(first, last)` over [0, count) queries of a pass against `total` entries: on the pool
// when the pass judges enough candidates to pay for it, else on this thread.
template <class Body>
void judge_queries(std::size_t count, std::size_t total, const Body& body) {
  if (count < 2 || count * total < kParallelCandidates) {
    body(std::size_t{0}, count);
    return;
  }
  const std::size_t grain = std::max<std::size_t>(1, kTaskCandidates / std::max<std::size_t>(total, 1));
  parallel::parallel_for(count, grain, body);
}

// Which rows of a pass's scores one sampled entry reads: its own vector's and its normalised
// copy's (the same row when the two are equal bit for bit).
struct SampleRows {
  std::size_t own = 0;
  std::size_t unit = 0;
};

// The queries a leave-one-out evaluation asks of each sampled entry: its stored vector, its
// normalised copy, or both.
enum class Queries { Own, Unit, OwnAndUnit };

// Runs `judge(i, rows, row_at, candidates, tally)` for every sampled entry i, where row_at(r) is row
// r of the pass's scores (the similarities of one query to every entry, in entry order). The samples'
// queries are scored together, as many per kernel pass as `queries_per_pass` allows.
template <std::size_t Width, class Judge>
std::array<std::uint64_t, Width> tally_samples(const ExperienceMemory& memory, const std::vector<std::size_t>& sample,
                                               Queries wanted, const Judge& judge) {
  const std::size_t total = memory.size();
  const std::size_t per_sample = wanted == Queries::OwnAndUnit ? 2 : 1;
  const std::size_t per_pass = queries_per_pass(total);
  std::vector<std::vector<float>> units;
  units.reserve(per_pass);  // never moved while `pass` points into them
  std::vector<std::span<const float>> pass;
  std::vector<SampleRows> rows;
  std::vector<float> scores;
  std::array<std::atomic<std::uint64_t>, Width> shared{};
  for (std::size_t begin = 0; begin < sample.size();) {
    units.clear();
    pass.clear();
    rows.clear();
    std::size_t end = begin;
    for (; end < sample.size() && pass.size() + per_sample <= per_pass; ++end) {
      const std::vector<float>& own = memory.entry(sample[end]).vector;
      SampleRows r;
      if (wanted != Queries::Unit) {
        r.own = pass.size();
        pass.emplace_back(own);
      }
      if (wanted != Queries::Own) {
        std::vector<float> unit = normalized(own);
        if (wanted == Queries::OwnAndUnit &&
            (own.empty() || std::memcmp(unit.data(), own.data(), own.size() * sizeof(float)) == 0)) {
          r.unit = r.own;
        } else {
          r.unit = pass.size();
          units.push_back(std::move(unit));
          pass.emplace_back(units.back());
        }
      }
      rows.push_back(r);
    }
    scores.resize(pass.size() * total);
    memory.similarities_many(pass, scores);
    const std::span<const float> all(scores);
    const auto row_at = [all, total](std::size_t r) { return all.subspan(r * total, total); };
    judge_queries(end - begin, total, [&](std::size_t first, std::size_t last) {
      std::array<std::uint64_t, Width> tally{};
      std::vector<Candidate> candidates;
      for (std::size_t p = first; p < last; ++p) judge(sample[begin + p], rows[p], row_at, candidates, tally);
      for (std::size_t c = 0; c < Width; ++c) shared[c].fetch_add(tally[c], std::memory_order_relaxed);
    });
    begin = end;
  }
  std::array<std::uint64_t, Width> sum{};
  for (std::size_t c = 0; c < Width; ++c) sum[c] = shared[c].load(std::memory_order_relaxed);
  return sum;
}

// Auto-trust and override trust, each computed only when asked for (`count_k` 0 asks for none).
Trusts evaluate_trusts(const ExperienceMemory& memory, std::size_t n, bool want_trust, std::size_t count_k) {
  const std::span<const std::uint64_t> labels = memory.labels();
  const std::size_t total = labels.size();
  const std::size_t slots = std::max<std::size_t>(n, 1);
  double base = 0.0;
  if (want_trust && total >= kTrustLeastEntries) {
    std::vector<std::uint64_t> per_label(slots, 0);
    for (const std::uint64_t label : labels) {
      if (label < slots) ++per_label[label];
    }
    base = static_cast<double>(*std::max_element(per_label.begin(), per_label.end())) / static_cast<double>(total);
  }
  const bool trust = want_trust && total >= kTrustLeastEntries && base < 1.0;
  const bool count = count_k != 0 && total >= kLeaveOneOutLeastEntries;
  if (!trust && !count) return {};

  const std::vector<std::size_t> sample = evaluation_sample(total);
  // The trust votes take entry i's stored vector as it is (unit length already); the count votes
  // normalise it again, as every query of a count vote is. Each vote comes from one scan of its row
  // where the scan's neighbors give the answer the full selection gives: for the count vote, when
  // they are the only set that can be chosen; for the trust vote, when its winner also leads by more
  // than any order of adding could change (`clear_winner`).
  const auto trust_vote = [&](std::span<const Candidate> chosen) {
    std::vector<double> votes(slots, 0.0);
    add_weights(labels, chosen, chosen.size(), best_similarity(chosen, chosen.size()), kTrustTemperature, votes);
    return votes;
  };
  const auto judge = [&](std::size_t i, SampleRows rows, const auto& row_at, std::vector<Candidate>& candidates,
                         std::array<std::uint64_t, 2>& tally) {
    const std::uint64_t label = labels[i];
    std::optional<Scanned> near;
    if (trust) {
      near = scan_nearest(row_at(rows.own), i, kTrustNeighbors);
      std::optional<std::size_t> predicted;
      if (n < 2) {
        predicted = 0;
      } else if (near->only_choice) {
        predicted = clear_winner(trust_vote(std::span<const Candidate>(near->nearest).first(near->m)));
      }
      if (!predicted) {
        candidates_from(row_at(rows.own), i, candidates);
        const std::size_t m = select_nearest(candidates, kTrustNeighbors);
        predicted = argmax(trust_vote(std::span<const Candidate>(candidates).first(m)), /*prefer_high=*/true);
      }
      if (*predicted == label) ++tally[0];
    }
    if (!count) return;
    // The count vote's set of neighbors; the trust vote's scan serves when it read the same row
    // for as many neighbors.
    if (!near || rows.unit != rows.own || count_k != kTrustNeighbors) {
      near.reset();
      if (count_k <= kMostScanned) near = scan_nearest(row_at(rows.unit), i, count_k);
    }
    std::vector<std::uint64_t> counts;
    if (near && near->only_choice) {
      counts = count_first(labels, near->nearest, n, near->m);
    } else {
      candidates_from(row_at(rows.unit), i, candidates);
      counts = count_nearest(labels, candidates, n, count_k);
    }
    if (argmax(counts, /*prefer_high=*/false) == label) ++tally[1];
  };
  const auto [right_soft, right_count] =
      tally_samples<2>(memory, sample, !count ? Queries::Own : trust ? Queries::OwnAndUnit : Queries::Unit, judge);
  const double samples = static_cast<double>(sample.size());
  Trusts out;
  if (trust) out.trust = std::clamp((static_cast<double>(right_soft) / samples - base) / (1.0 - base), 0.0, 1.0);
  if (count) out.override_trust = static_cast<double>(right_count) / samples;
  return out;
}

}  // namespace

SoftVotes ExperienceMemory::soft_votes(std::span<const float> query, std::size_t n, std::size_t k,
                                       double temperature) const {
  std::vector<Candidate> candidates = candidates_of(*this, normalized(query), std::nullopt);
  return soft_nearest(labels_, candidates, n, k, temperature);
}

std::vector<std::uint64_t> ExperienceMemory::count_votes(std::span<const float> query,
                                                         std::size_t n, std::size_t k,
                                                         std::optional<std::size_t> excluded) const {
  std::vector<Candidate> candidates = candidates_of(*this, normalized(query), excluded);
  return count_nearest(labels_, candidates, n, k);
}

QueryVotes ExperienceMemory::votes(std::span<const float> query, std::size_t n, std::size_t k,
                                   double temperature, std::optional<SoftVoteSettings> second) const {
  std::vector<float> similarity(size());
  similarities(normalized(query), similarity);
  std::vector<Candidate> candidates;
  std::vector<Candidate> scratch;
  return votes_from(labels_, similarity, n, k, temperature, second, candidates, scratch);
}

std::vector<QueryVotes> ExperienceMemory::votes_many(std::span<const std::span<const float>> queries,
                                                     std::size_t n, std::size_t k, double temperature,
                                                     std::optional<SoftVoteSettings> second) const {
  std::vector<QueryVotes> out(queries.size());
  const std::size_t total = size();
  const std::size_t per_pass = queries_per_pass(total);
  std::vector<std::vector<float>> units;
  std::vector<std::span<const float>> pass;
  std::vector<float> scores;
  for (std::size_t begin = 0; begin < queries.size(); begin += per_pass) {
    const std::size_t count = std::min(per_pass, queries.size() - begin);
    units.clear();
    pass.clear();
    for (std::size_t j = 0; j < count; ++j) units.push_back(normalized(queries[begin + j]));
    for (const std::vector<float>& u : units) pass.emplace_back(u);
    scores.resize(count * total);
    similarities_many(pass, scores);
    const std::span<const float> all(scores);
    judge_queries(count, total, [&](std::size_t first, std::size_t last) {
      std::vector<Candidate> candidates;
      std::vector<Candidate> scratch;
      for (std::size_t j = first; j < last; ++j) {
        out[begin + j] =
            votes_from(labels_, all.subspan(j * total, total), n, k, temperature, second, candidates, scratch);
      }
    });
  }
  return out;
}

double ExperienceMemory::trust(std::size_t n) const {
  return evaluate_trusts(*this, n, /*want_trust=*/true, 0).trust;
}

double ExperienceMemory::count_vote_accuracy(std::size_t n, std::size_t k) const {
  return evaluate_trusts(*this, n, /*want_trust=*/false, k).override_trust;
}

Trusts ExperienceMemory::trusts(std::size_t n, std::size_t k) const {
  return evaluate_trusts(*this, n, /*want_trust=*/true, k);
}

GridChoice ExperienceMemory::select_k_temperature(std::size_t n) const {
  static constexpr std::size_t kKs[] = {1, 2, 4, 8, 16, 32};
  static constexpr double kTemperatures[] = {0.02, 0.05, 0.1, 0.2, 1.0};
  constexpr std::size_t kCells = std::size(kKs) * std::size(kTemperatures);

  const std::size_t total = size();
  if (total < kLeaveOneOutLeastEntries) return {};
  // Each sample's neighbor list reaches as far as the largest k of the grid.
  const std::size_t m = std::min<std::size_t>(total - 1, kKs[std::size(kKs) - 1]);
  const std::size_t slots = std::max<std::size_t>(n, 1);
  const std::vector<std::size_t> sample = evaluation_sample(total);

  const auto judge = [&](std::size_t i, SampleRows rows, const auto& row_at, std::vector<Candidate>& candidates,
                         std::array<std::uint64_t, kCells>& tally) {
    // The m nearest, nearest first: from one scan where its order is the only one a sort can give.
    const Scanned near = scan_nearest(row_at(rows.own), i, m);
    std::span<const Candidate> sorted(near.nearest.data(), m);
    if (!near.only_choice || !near.distinct) {
      candidates_from(row_at(rows.own), i, candidates);
      select_nearest(candidates, m);
      std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(m), nearer);
      sorted = std::span<const Candidate>(candidates.data(), m);
    }
    const double best = static_cast<double>(sorted[0].similarity);
    std::vector<double> votes(slots);
    std::size_t cell = 0;
    for (std::size_t k : kKs) {
      for (double t : kTemperatures) {
        std::fill(votes.begin(), votes.end(), 0.0);
        add_weights(labels_, sorted, std::min(k, m), best, t, votes);
        if (argmax(votes, /*prefer_high=*/false) == labels_[i]) ++tally[cell];
        ++cell;
      }
    }
  };
  const std::array<std::uint64_t, kCells> counters =
      tally_samples<kCells>(*this, sample, Queries::Own, judge);

  std::size_t winner = 0;
  for (std::size_t c = 1; c < kCells; ++c) {
    if (counters[c] > counters[winner]) winner = c;
  }
  return {static_cast<double>(counters[winner]) / static_cast<double>(sample.size()),
          kKs[winner / std::size(kTemperatures)], kTemperatures[winner % std::size(kTemperatures)]};
}

}  // namespace selvarin::decide
