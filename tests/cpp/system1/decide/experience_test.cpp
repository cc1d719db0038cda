// Votes and leave-one-out evaluations of the experience memory on small hand-made vector sets.
#include "system1/decide/experience.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>
#include <random>

#include "core/parallel.h"

namespace selvarin::decide {
namespace {

ExperienceMemory memory_of(std::vector<std::pair<std::vector<float>, std::uint64_t>> rows) {
  std::vector<MemoryEntry> entries;
  for (auto& [v, label] : rows) entries.push_back({std::move(v), label});
  return ExperienceMemory(std::move(entries));
}

std::uint64_t sum(const std::vector<std::uint64_t>& counts) {
  return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0});
}

// Four unit vectors on the plane: two near +x labelled 0, two near +y labelled 1.
ExperienceMemory plane() {
  return memory_of({{{1.0f, 0.0f}, 0}, {{0.98f, 0.199f}, 0}, {{0.0f, 1.0f}, 1}, {{0.199f, 0.98f}, 1}});
}

TEST(Normalized, UnitLengthAndZeroStaysZero) {
  const std::vector<float> v = normalized(std::vector<float>{3.0f, 4.0f});
  EXPECT_FLOAT_EQ(v[0], 0.6f);
  EXPECT_FLOAT_EQ(v[1], 0.8f);
  EXPECT_EQ(normalized(std::vector<float>{0.0f, 0.0f}), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(normalized(std::vector<float>{}).empty());
}

TEST(SoftVotes, WeightsAreExpOfDistanceToTheBest) {
  const ExperienceMemory m = plane();
  // Query along +x (normalised from length 2): similarities 1, 0.98, 0, 0.199.
  const SoftVotes sv = m.soft_votes(std::vector<float>{2.0f, 0.0f}, 2, 3, 0.5);
  EXPECT_EQ(sv.neighbors, 3u);
  const double near0 = static_cast<double>(0.98f), near1 = static_cast<double>(0.199f);
  const double w0 = 1.0 + std::exp((near0 - 1.0) / 0.5);
  const double w1 = std::exp((near1 - 1.0) / 0.5);
  EXPECT_DOUBLE_EQ(sv.votes[0], w0 / (w0 + w1));
  EXPECT_DOUBLE_EQ(sv.votes[1], w1 / (w0 + w1));
}

TEST(SoftVotes, EdgeCases) {
  const ExperienceMemory m = plane();
  const std::vector<float> x = {1.0f, 0.0f};
  struct Row {
    const char* name;
    std::vector<float> query;
    std::size_t n, k;
    double temperature;
    std::vector<double> votes;
    std::size_t neighbors;
  };
  const std::vector<Row> rows = {
      {"k beyond the memory: all four vote", {0.0f, 0.0f}, 2, 10, 1.0, {0.5, 0.5}, 4},
      {"k 0: nothing chosen", x, 2, 0, 1.0, {0.0, 0.0}, 0},
      {"one neighbor gets everything", x, 2, 1, 1000.0, {1.0, 0.0}, 1},
      {"zero query: share of labels among chosen", {0.0f, 0.0f}, 3, 4, 0.01, {0.5, 0.5, 0.0}, 4},
      {"labels beyond n add nothing", x, 0, 3, 1.0, {}, 3},
      {"temperature NaN is the floor", x, 2, 2, std::nan(""), {1.0, 0.0}, 2},
      {"temperature 0 is the floor", x, 2, 2, 0.0, {1.0, 0.0}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const SoftVotes sv = m.soft_votes(r.query, r.n, r.k, r.temperature);
    EXPECT_EQ(sv.neighbors, r.neighbors);
    ASSERT_EQ(sv.votes.size(), r.votes.size());
    for (std::size_t i = 0; i < r.votes.size(); ++i) EXPECT_DOUBLE_EQ(sv.votes[i], r.votes[i]);
  }
}

// Two neighbors of different labels 0.001 apart: at the floor temperature of one millionth the
// farther one weighs exp(-1000), nothing next to the nearer one's 1.
TEST(SoftVotes, TheTemperatureFloorIsOneMillionth) {
  const ExperienceMemory m = memory_of({{{1.0f, 0.0f}, 0}, {{0.999f, 0.0447101f}, 1}});
  for (double temperature : {0.0, -1.0, std::nan("")}) {
    const SoftVotes sv = m.soft_votes(std::vector<float>{1.0f, 0.0f}, 2, 2, temperature);
    EXPECT_EQ(sv.votes, (std::vector<double>{1.0, 0.0})) << temperature;
  }
  // Just above the floor the farther neighbor still counts, if barely.
  const SoftVotes above = m.soft_votes(std::vector<float>{1.0f, 0.0f}, 2, 2, 1e-4);
  EXPECT_GT(above.votes[1], 0.0);
  EXPECT_LT(above.votes[1], 1e-4);
}

TEST(SoftVotes, EveryChosenLabelOutOfRangeGivesZerosNotNaN) {
  const ExperienceMemory m = memory_of({{{1.0f, 0.0f}, 5}, {{0.0f, 1.0f}, 7}});
  const SoftVotes sv = m.soft_votes(std::vector<float>{1.0f, 1.0f}, 2, 2, 0.1);
  EXPECT_EQ(sv.votes, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(sv.neighbors, 2u);
}

TEST(SoftVotes, QueryOfAnotherLengthUsesTheCommonComponents) {
  const ExperienceMemory m = memory_of({{{1.0f, 0.0f}, 0}, {{0.0f, 1.0f}, 1}});
  // (0, 1, 5) normalised keeps its direction; only its first two components meet the entries.
  const SoftVotes sv = m.soft_votes(std::vector<float>{0.0f, 1.0f, 5.0f}, 2, 1, 0.1);
  EXPECT_EQ(sv.votes, (std::vector<double>{0.0, 1.0}));
  const SoftVotes shorter = m.soft_votes(std::vector<float>{1.0f}, 2, 1, 0.1);
  EXPECT_EQ(shorter.votes, (std::vector<double>{1.0, 0.0}));
}

TEST(SoftVotes, EmptyMemoryAnswersZeros) {
  const SoftVotes sv = ExperienceMemory().soft_votes(std::vector<float>{1.0f}, 3, 8, 0.2);
  EXPECT_EQ(sv.votes, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_EQ(sv.neighbors, 0u);
}

TEST(SoftVotes, NonFiniteComponentsNeverGiveNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  const ExperienceMemory m =
      memory_of({{{std::nanf(""), 0.0f}, 0}, {{1.0f, 0.0f}, 1}, {{inf, 0.0f}, 0}});
  const SoftVotes sv = m.soft_votes(std::vector<float>{1.0f, 0.0f}, 2, 3, 0.2);
  for (double v : sv.votes) EXPECT_FALSE(std::isnan(v));
  EXPECT_EQ(sv.neighbors, 3u);
}

TEST(CountVotes, Table) {
  const ExperienceMemory m = plane();
  const std::vector<float> x = {1.0f, 0.0f};
  struct Row {
    const char* name;
    std::size_t n, k;
    std::optional<std::size_t> excluded;
    std::vector<std::uint64_t> counts;
  };
  const std::vector<Row> rows = {
      {"nearest two", 2, 2, std::nullopt, {2, 0}},
      {"nearest three", 2, 3, std::nullopt, {2, 1}},
      {"k beyond the memory", 2, 9, std::nullopt, {2, 2}},
      {"k beyond, one excluded", 2, 9, 3, {2, 1}},
      {"k 0", 2, 0, std::nullopt, {0, 0}},
      {"n 0: one slot for label 0", 0, 9, std::nullopt, {2}},
      {"the nearest excluded", 2, 1, 0, {1, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(m.count_votes(x, r.n, r.k, r.excluded), r.counts);
  }
}

TEST(CountVotes, ExcludedIsThatEntryEvenBesideAnEqualVector) {
  const ExperienceMemory m = memory_of({{{1.0f, 0.0f}, 0}, {{1.0f, 0.0f}, 1}, {{0.0f, 1.0f}, 2}});
  EXPECT_EQ(m.count_votes(std::vector<float>{1.0f, 0.0f}, 3, 1, 0),
            (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(m.count_votes(std::vector<float>{1.0f, 0.0f}, 3, 1, 1),
            (std::vector<std::uint64_t>{1, 0, 0}));
}

TEST(CountVotes, EqualSimilaritiesAtTheCutStillChooseExactlyK) {
  // Every similarity is 0 for a zero query: any three are chosen, but exactly three.
  const ExperienceMemory m = plane();
  EXPECT_EQ(sum(m.count_votes(std::vector<float>{0.0f, 0.0f}, 2, 3)), 3u);
}

TEST(EvaluationSample, CapAt2000) {
  EXPECT_EQ(evaluation_sample(3), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(evaluation_sample(2000).size(), 2000u);
  const auto s2001 = evaluation_sample(2001);
  ASSERT_EQ(s2001.size(), 2000u);
  EXPECT_EQ(s2001.front(), 0u);
  EXPECT_EQ(s2001.back(), 1999u);
  const auto s4000 = evaluation_sample(4000);
  ASSERT_EQ(s4000.size(), 2000u);
  for (std::size_t j = 0; j < s4000.size(); ++j) ASSERT_EQ(s4000[j], 2 * j);
  // floor(j × N / 2000), not j × floor(N / 2000): with N = 3000 the steps alternate 1 and 2.
  const auto s3000 = evaluation_sample(3000);
  ASSERT_EQ(s3000.size(), 2000u);
  for (std::size_t j = 0; j < s3000.size(); ++j) ASSERT_EQ(s3000[j], j * 3000 / 2000) << j;
  EXPECT_EQ(s3000.back(), 2998u);
}

TEST(Trust, SmallAndSingleLabelMemoriesTrustNothing) {
  EXPECT_EQ(memory_of({{{1.0f}, 0}, {{1.0f}, 1}, {{1.0f}, 0}}).trust(2), 0.0);
  const ExperienceMemory one_label =
      memory_of({{{1.0f, 0.0f}, 1}, {{0.8f, 0.6f}, 1}, {{0.0f, 1.0f}, 1}, {{0.6f, 0.8f}, 1}});
  EXPECT_EQ(one_label.trust(2), 0.0);
  // The same memory predicts its own labels perfectly by count votes and by the grid.
  EXPECT_EQ(one_label.count_vote_accuracy(2, 8), 1.0);
  EXPECT_EQ(one_label.select_k_temperature(2).accuracy, 1.0);
}

// A perfect leave-one-out record of three entries is only possible with an entry that no other can
// vote for (a vector that is not a number, whose similarities rank last and weigh nothing): it still
// earns no trust below four entries, while a fourth entry makes the same memory fully trusted.
TEST(Trust, NoneBelowFourEntriesWhateverTheRecord) {
  const float nan = std::nanf("");
  const ExperienceMemory three = memory_of({{{nan, nan}, 1}, {{1.0f, 0.0f}, 0}, {{1.0f, 0.0f}, 0}});
  EXPECT_EQ(three.trust(2), 0.0);
  const ExperienceMemory four =
      memory_of({{{nan, nan}, 1}, {{1.0f, 0.0f}, 0}, {{1.0f, 0.0f}, 0}, {{1.0f, 0.0f}, 0}});
  EXPECT_EQ(four.trust(2), 1.0);
}

// The trust vote weighs neighbors at temperature 0.2. Entry 0 (label 0) has one label-1 neighbor
// at similarity 1 and three label-0 neighbors at 0.85: at 0.2 the three outweigh the one
// (3 exp(-0.75) > 1), at 0.1 they would not. The other entries are right either way, so the
// accuracy is 7/8 against a base of 1/2.
TEST(Trust, VotesAtTemperatureOneFifth) {
  const std::vector<float> a = {1.0f, 0.0f, 0.0f}, b = {0.85f, 0.5268f, 0.0f}, c = {0.0f, 0.0f, 1.0f};
  const ExperienceMemory m = memory_of({{a, 0}, {a, 1}, {b, 0}, {b, 0}, {b, 0}, {c, 1}, {c, 1}, {c, 1}});
  EXPECT_EQ(m.trust(2), 0.75);
}

TEST(Trust, SeparatedClustersAreTrustedFully) {
  // Labels 0, 0, 1, 1 (base 0.5). Each entry's nearest other has its label and weighs most at T 0.2.
  EXPECT_EQ(plane().trust(2), 1.0);
}

TEST(Trust, WrongPredictionsClampAtZero) {
  // Each entry's nearest other carries the other label: accuracy 0, trust (0 - 0.5) / 0.5 clamped.
  const ExperienceMemory m =
      memory_of({{{1.0f, 0.0f}, 0}, {{0.99f, 0.141f}, 1}, {{0.0f, 1.0f}, 0}, {{0.141f, 0.99f}, 1}});
  EXPECT_EQ(m.trust(2), 0.0);
}

TEST(Evaluations, TrustTiesGoToTheHigherOptionCountVoteTiesToTheLower) {
  // Entry 3 sees two label-0 and two label-1 entries, all at similarity 0: its trust vote ties
  // and goes to option 1, its own label, so every entry is right (trust 1 against base 3/5).
  const ExperienceMemory for_trust = memory_of({{{-1.0f, 0.0f}, 1},
                                                {{1.0f, 0.0f}, 0},
                                                {{1.0f, 0.0f}, 0},
                                                {{0.0f, 1.0f}, 1},
                                                {{-1.0f, 0.0f}, 1}});
  EXPECT_EQ(for_trust.trust(2), 1.0);
  // Count votes with k 8 see all four others. Entries 0, 1 and 4 tie 2 to 2 and take option 0,
  // their own label; entries 2 and 3 count 3 to 1 for option 0 against their label 1.
  const ExperienceMemory for_counts = memory_of({{{1.0f, 0.0f}, 0},
                                                 {{0.0f, 1.0f}, 0},
                                                 {{0.0f, -1.0f}, 1},
                                                 {{-1.0f, 0.0f}, 1},
                                                 {{-1.0f, 0.0f}, 0}});
  EXPECT_DOUBLE_EQ(for_counts.count_vote_accuracy(2, 8), 3.0 / 5.0);
}

TEST(CountVoteAccuracy, Degenerate) {
  EXPECT_EQ(memory_of({{{1.0f}, 0}}).count_vote_accuracy(2, 8), 0.0);
  EXPECT_EQ(plane().count_vote_accuracy(2, 0), 0.0);
  EXPECT_EQ(plane().count_vote_accuracy(2, 1), 1.0);
}

TEST(SelectKTemperature, Degenerate) {
  const GridChoice one = memory_of({{{1.0f}, 0}}).select_k_temperature(2);
  EXPECT_EQ(one.accuracy, 0.0);
  EXPECT_EQ(one.k, 8u);
  EXPECT_EQ(one.temperature, 0.2);
  // Two entries: each sample's only neighbor decides every cell, so the first cell wins.
  const GridChoice two = memory_of({{{1.0f}, 0}, {{1.0f}, 1}}).select_k_temperature(2);
  EXPECT_EQ(two.accuracy, 0.0);
  EXPECT_EQ(two.k, 1u);
  EXPECT_EQ(two.temperature, 0.02);
}

TEST(SelectKTemperature, PrefersTheCellThatWins) {
  // Each entry's nearest other shares its label, so k 1 is right everywhere and the first cell wins.
  const GridChoice g = plane().select_k_temperature(2);
  EXPECT_EQ(g.accuracy, 1.0);
  EXPECT_EQ(g.k, 1u);
  EXPECT_EQ(g.temperature, 0.02);
}

TEST(Votes, OnePassGivesExactlyTheSeparateVotes) {
  // Many entries tie with each other (few distinct directions, varied labels), so which tied entries
  // a selection keeps at the cut shows; the larger memory spans several packed chunks.
  const auto memory = [](int size, int directions) {
    std::vector<std::pair<std::vector<float>, std::uint64_t>> rows;
    for (int i = 0; i < size; ++i) {
      std::vector<float> v(8);
      for (std::size_t c = 0; c < v.size(); ++c) v[c] = std::sin(static_cast<float>(i % directions) * 1.3f + static_cast<float>(c));
      rows.push_back({normalized(v), static_cast<std::uint64_t>((i * 7) % 5)});
    }
    return memory_of(std::move(rows));
  };
  const ExperienceMemory memories[] = {memory(40, 3), memory(2500, 11), ExperienceMemory()};
  const std::vector<std::vector<float>> queries = {
      {1.0f, 0.5f, -0.2f, 0.0f, 0.3f, 0.9f, -1.0f, 0.1f}, {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {2.0f}};
  struct Row {
    std::size_t n, k;
    double temperature;
    std::optional<SoftVoteSettings> second;
  };
  const Row rows[] = {
      {4, 8, 0.2, std::nullopt},             // label 4 counts as a neighbor but adds nothing
      {5, 1, 0.05, SoftVoteSettings{32, 1.0}},
      {5, 0, 0.2, SoftVoteSettings{3, 0.02}},
      {3, 100000, 0.1, SoftVoteSettings{7, 0.2}},
  };
  for (const ExperienceMemory& m : memories) {
    for (const std::vector<float>& q : queries) {
      for (const Row& r : rows) {
        const QueryVotes v = m.votes(q, r.n, r.k, r.temperature, r.second);
        const SoftVotes soft = m.soft_votes(q, r.n, r.k, r.temperature);
        EXPECT_EQ(v.soft.votes, soft.votes);
        EXPECT_EQ(v.soft.neighbors, soft.neighbors);
        EXPECT_EQ(v.counts, m.count_votes(q, r.n, r.k));
        ASSERT_EQ(v.second.has_value(), r.second.has_value());
        if (r.second) {
          EXPECT_EQ(*v.second, m.soft_votes(q, r.n, r.second->k, r.second->temperature).votes);
        }
      }
    }
  }
}

TEST(Evaluations, LargeMemoriesSpreadOverThreadsGiveTheSerialAnswer) {
  // 20000 entries: the samples are spread over the pool and each sample's kernel pass uses the pool
  // too (a thread waiting in the kernel may take up another chunk of samples). Each sample's count
  // vote done one by one through the public vote must give the same accuracy.
  std::vector<std::pair<std::vector<float>, std::uint64_t>> rows;
  for (int i = 0; i < 20000; ++i) {
    std::vector<float> v(32);
    for (std::size_t c = 0; c < v.size(); ++c) v[c] = std::sin(static_cast<float>(i) * 0.7f + static_cast<float>(c * c));
    rows.push_back({normalized(v), static_cast<std::uint64_t>((static_cast<std::uint64_t>(i) * 2654435761u >> 7) % 3)});
  }
  const ExperienceMemory m = memory_of(std::move(rows));
  const std::vector<std::size_t> sample = evaluation_sample(m.size());
  std::uint64_t correct = 0;
  for (std::size_t i : sample) {
    const auto counts = m.count_votes(m.entry(i).vector, 3, 8, i);
    const std::size_t predicted = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    if (predicted == m.entry(i).label) ++correct;
  }
  EXPECT_EQ(m.count_vote_accuracy(3, 8), static_cast<double>(correct) / static_cast<double>(sample.size()));
  // Repeated runs agree with each other whatever the scheduling.
  const GridChoice g = m.select_k_temperature(3);
  const double t = m.trust(3);
  for (int run = 0; run < 2; ++run) {
    const GridChoice again = m.select_k_temperature(3);
    EXPECT_EQ(again.accuracy, g.accuracy);
    EXPECT_EQ(again.k, g.k);
    EXPECT_EQ(again.temperature, g.temperature);
    EXPECT_EQ(m.trust(3), t);
  }
}

TEST(Evaluations, ZeroVectorsStayFinite) {
  const ExperienceMemory m =
      memory_of({{{0.0f, 0.0f}, 0}, {{0.0f, 0.0f}, 1}, {{0.0f, 0.0f}, 0}, {{0.0f, 0.0f}, 1}});
  const double t = m.trust(2);
  EXPECT_FALSE(std::isnan(t));
  EXPECT_FALSE(std::isnan(m.count_vote_accuracy(2, 8)));
  const GridChoice g = m.select_k_temperature(2);
  EXPECT_FALSE(std::isnan(g.accuracy));
  const SoftVotes sv = m.soft_votes(std::vector<float>{0.0f, 0.0f}, 2, 8, 0.2);
  EXPECT_EQ(sv.votes, (std::vector<double>{0.5, 0.5}));
}


// ---- many queries per kernel pass against one query at a time ----

// Entries that meet every awkward case of the batched passes: many share one of a few directions
// (equal similarities at every cut), some are twins of the entry before them (equal similarities
// among the nearest, with another label as often as not), some are stored at other lengths than 1 (so their normalised
// copies differ from them), one holds a NaN and one an infinite component, and a few labels lie
// beyond the option counts used.
std::vector<MemoryEntry> awkward_entries(std::uint32_t seed, std::size_t size, std::size_t dim) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  const auto random_unit = [&] {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    return normalized(v);
  };
  std::vector<std::vector<float>> directions;
  for (int d = 0; d < 5; ++d) directions.push_back(random_unit());
  std::vector<MemoryEntry> entries(size);
  for (std::size_t i = 0; i < size; ++i) {
    MemoryEntry& e = entries[i];
    const std::uint32_t kind = rng() % 8;
    e.vector = kind < 3 ? directions[rng() % directions.size()] : kind == 3 && i > 0 ? entries[i - 1].vector : random_unit();
    if (rng() % 7 == 0) {
      for (float& x : e.vector) x *= 1.7f;
    }
    e.label = rng() % 11 == 0 ? 6 : rng() % 4;
  }
  if (size > 3) {
    entries[size / 2].vector[0] = std::nanf("");
    entries[size / 3].vector[dim - 1] = std::numeric_limits<float>::infinity();
  }
  return entries;
}

std::vector<std::vector<float>> awkward_queries(std::uint32_t seed, const std::vector<MemoryEntry>& entries,
                                                std::size_t count, std::size_t dim) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<std::vector<float>> queries;
  queries.push_back(std::vector<float>(dim, 0.0f));
  queries.push_back({});
  std::vector<float> with_nan(dim, 0.5f);
  with_nan[1] = std::nanf("");
  queries.push_back(with_nan);
  while (queries.size() < count) {
    std::vector<float> q(dim);
    for (float& x : q) x = normal(rng);
    switch (queries.size() % 4) {
      case 0: if (!entries.empty()) q = entries[rng() % entries.size()].vector; break;  // a stored vector: ties at the top
      case 1: q.resize(dim / 2); break;                                                    // shorter than the entries
      case 2: q.push_back(3.0f); break;                                                    // longer
      default: break;
    }
    queries.push_back(std::move(q));
  }
  return queries;
}

TEST(VotesMany, EveryQueryGetsWhatItGetsAlone) {
  struct Memory {
    std::size_t size, dim, queries;
  };
  // 3000 entries: two passes of queries judged on the pool; 70000: passes of fewer queries.
  const Memory memories[] = {{0, 4, 5}, {1, 4, 5}, {37, 6, 40}, {3000, 8, 300}, {70000, 4, 260}};
  struct Row {
    std::size_t n, k;
    double temperature;
    std::optional<SoftVoteSettings> second;
  };
  const Row rows[] = {
      {4, 8, 0.2, std::nullopt},
      {5, 1, 0.05, SoftVoteSettings{32, 1.0}},
      {7, 0, 0.2, SoftVoteSettings{3, 0.02}},
      {3, 100000, 0.1, std::nullopt},
  };
  for (const Memory& mem : memories) {
    const std::vector<MemoryEntry> entries = awkward_entries(static_cast<std::uint32_t>(mem.size), mem.size, mem.dim);
    const ExperienceMemory m(entries);
    const std::vector<std::vector<float>> queries = awkward_queries(3, entries, mem.queries, mem.dim);
    const std::vector<std::span<const float>> spans(queries.begin(), queries.end());
    for (const Row& r : rows) {
      const std::vector<QueryVotes> many = m.votes_many(spans, r.n, r.k, r.temperature, r.second);
      ASSERT_EQ(many.size(), queries.size());
      for (std::size_t j = 0; j < queries.size(); ++j) {
        SCOPED_TRACE(testing::Message() << "memory " << mem.size << ", n " << r.n << ", k " << r.k << ", query " << j);
        const QueryVotes one = m.votes(queries[j], r.n, r.k, r.temperature, r.second);
        EXPECT_EQ(many[j].soft.votes, one.soft.votes);
        EXPECT_EQ(many[j].soft.neighbors, one.soft.neighbors);
        EXPECT_EQ(many[j].counts, one.counts);
        EXPECT_EQ(many[j].second, one.second);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

// The leave-one-out measures as their definitions read, one sampled entry at a time: similarities by
// the plain `dot`, the same selection over the same candidates in memory order.
// The count votes take k 3, 8 (as learn) and 40 (more than a quick scan keeps).
constexpr std::size_t kCountKs[] = {3, 8, 40};

struct PlainMeasures {
  double trust = 0.0;
  std::array<double, 3> counts{};  // by kCountKs
  GridChoice grid;
};

PlainMeasures plain_measures(const ExperienceMemory& m, std::size_t n) {
  using Candidate = std::pair<float, std::uint64_t>;
  const auto rank = [](float s) { return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s; };
  const auto nearer = [&](const Candidate& a, const Candidate& b) { return rank(a.first) > rank(b.first); };
  std::vector<MemoryEntry> e;
  for (std::size_t i = 0; i < m.size(); ++i) e.push_back(m.entry(i));
  const std::size_t slots = std::max<std::size_t>(n, 1);
  const std::vector<std::size_t> sample = evaluation_sample(e.size());
  const double samples = static_cast<double>(sample.size());
  const auto weigh = [&](const std::vector<Candidate>& c, std::size_t m_, double best, double t) {
    std::vector<double> votes(slots, 0.0);
    for (std::size_t j = 0; j < m_; ++j) {
      if (c[j].second >= slots) continue;
      const double w = std::exp((static_cast<double>(c[j].first) - best) / t);
      if (std::isfinite(w)) votes[c[j].second] += w;
    }
    return votes;
  };
  const auto first_largest = [](const std::vector<double>& v, bool high) {
    std::size_t b = 0;
    for (std::size_t i = 1; i < v.size(); ++i) {
      if (high ? v[i] >= v[b] : v[i] > v[b]) b = i;
    }
    return b;
  };
  PlainMeasures out;
  std::size_t trust_right = 0;
  std::array<std::size_t, 3> count_right{};
  std::vector<std::size_t> cells(30, 0);
  for (std::size_t i : sample) {
    std::vector<Candidate> c;
    for (std::size_t j = 0; j < e.size(); ++j) {
      if (j != i) c.emplace_back(numeric::dot(e[i].vector, e[j].vector, 0.0f), e[j].label);
    }
    std::vector<Candidate> c8 = c;
    const std::size_t m8 = std::min<std::size_t>(8, c8.size());
    if (m8 > 0 && m8 < c8.size()) std::nth_element(c8.begin(), c8.begin() + static_cast<std::ptrdiff_t>(m8 - 1), c8.end(), nearer);
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m8; ++j) {
      if (!std::isnan(c8[j].first)) best = std::max(best, static_cast<double>(c8[j].first));
    }
    if ((n < 2 ? 0 : first_largest(weigh(c8, m8, best, 0.2), true)) == e[i].label) ++trust_right;
    // The count votes through the public one-query vote.
    for (std::size_t c = 0; c < std::size(kCountKs); ++c) {
      const std::vector<std::uint64_t> counts = m.count_votes(e[i].vector, n, kCountKs[c], i);
      if (static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin()) == e[i].label) {
        ++count_right[c];
      }
    }
    const std::size_t m32 = std::min<std::size_t>(32, c.size());
    if (m32 > 0 && m32 < c.size()) std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(m32 - 1), c.end(), nearer);
    std::sort(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(m32), nearer);
    std::size_t cell = 0;
    for (std::size_t k : {1, 2, 4, 8, 16, 32}) {
      for (double t : {0.02, 0.05, 0.1, 0.2, 1.0}) {
        if (first_largest(weigh(c, std::min(k, m32), static_cast<double>(c[0].first), t), false) == e[i].label) ++cells[cell];
        ++cell;
      }
    }
  }
  std::vector<std::uint64_t> per_label(slots, 0);
  for (const MemoryEntry& x : e) {
    if (x.label < slots) ++per_label[x.label];
  }
  const double base = static_cast<double>(*std::max_element(per_label.begin(), per_label.end())) / static_cast<double>(e.size());
  if (e.size() >= 4 && base < 1.0) out.trust = std::clamp((static_cast<double>(trust_right) / samples - base) / (1.0 - base), 0.0, 1.0);
  for (std::size_t c = 0; c < std::size(kCountKs); ++c) out.counts[c] = static_cast<double>(count_right[c]) / samples;
  const std::size_t winner = static_cast<std::size_t>(std::max_element(cells.begin(), cells.end()) - cells.begin());
  const std::uint64_t ks[] = {1, 2, 4, 8, 16, 32};
  const double ts[] = {0.02, 0.05, 0.1, 0.2, 1.0};
  out.grid = {static_cast<double>(cells[winner]) / samples, ks[winner / 5], ts[winner % 5]};
  return out;
}

TEST(Evaluations, BatchedPassesGiveThePlainLeaveOneOutAnswers) {
  struct Case {
    std::size_t size, dim, n;
  };
  // 2600 entries: a sample of 2000 in several passes, judged on the pool; n 1 and 2 leave some labels
  // beyond the slots.
  const Case cases[] = {{5, 3, 3}, {40, 5, 1}, {300, 6, 4}, {300, 6, 2}, {2600, 8, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << ", n " << c.n);
    const ExperienceMemory m(awkward_entries(static_cast<std::uint32_t>(c.size + c.n), c.size, c.dim));
    const PlainMeasures want = plain_measures(m, c.n);
    EXPECT_EQ(m.trust(c.n), want.trust);
    for (std::size_t k = 0; k < std::size(kCountKs); ++k) {
      EXPECT_EQ(m.count_vote_accuracy(c.n, kCountKs[k]), want.counts[k]) << kCountKs[k];
      const Trusts both = m.trusts(c.n, kCountKs[k]);
      EXPECT_EQ(both.trust, want.trust) << kCountKs[k];
      EXPECT_EQ(both.override_trust, want.counts[k]) << kCountKs[k];
    }
    const GridChoice g = m.select_k_temperature(c.n);
    EXPECT_EQ(g.accuracy, want.grid.accuracy);
    EXPECT_EQ(g.k, want.grid.k);
    EXPECT_EQ(g.temperature, want.grid.temperature);
  }
}

// A memory grown a few entries at a time shares the blocks of the memories before it; whatever its
// blocks, it answers as the same entries built whole, and the memory it extends stays as it was.
TEST(ExtendedMemories, AnswerAsTheSameEntriesBuiltWhole) {
  const std::vector<MemoryEntry> entries = awkward_entries(11, 2700, 8);
  const std::vector<std::vector<float>> queries = awkward_queries(5, entries, 40, 8);
  const std::vector<std::span<const float>> spans(queries.begin(), queries.end());
  // Steps that leave one block, merge a cascade of small ones, and pass a large one by.
  const std::size_t steps[] = {1, 1, 1, 1, 1, 2, 5, 1000, 1, 1, 1, 3, 600, 1, 7, 2, 1, 1, 64};
  ExperienceMemory grown;
  std::size_t size = 0;
  for (const std::size_t step : steps) {
    const ExperienceMemory before = grown;
    const std::vector<QueryVotes> before_votes = before.votes_many(spans, 4, 8, 0.2);
    grown = ExperienceMemory(before, std::vector<MemoryEntry>(entries.begin() + static_cast<std::ptrdiff_t>(size),
                                                              entries.begin() + static_cast<std::ptrdiff_t>(size + step)));
    size += step;
    SCOPED_TRACE(testing::Message() << "size " << size << ", blocks " << grown.blocks());
    ASSERT_EQ(grown.size(), size);
    EXPECT_LE(grown.blocks(), static_cast<std::size_t>(std::log2(static_cast<double>(size))) + 1);
    EXPECT_NE(grown.serial(), before.serial());
    const ExperienceMemory whole(std::vector<MemoryEntry>(entries.begin(),
                                                          entries.begin() + static_cast<std::ptrdiff_t>(size)));
    for (std::size_t i = 0; i < size; ++i) {
      const std::vector<float>& got = grown.entry(i).vector;  // some components are NaN: compared as bits
      ASSERT_TRUE(got.size() == entries[i].vector.size() &&
                  std::memcmp(got.data(), entries[i].vector.data(), got.size() * sizeof(float)) == 0)
          << i;
      ASSERT_EQ(grown.entry(i).label, entries[i].label) << i;
    }
    EXPECT_TRUE(std::ranges::equal(grown.labels(), whole.labels()));
    const std::vector<QueryVotes> many = grown.votes_many(spans, 4, 8, 0.2, SoftVoteSettings{32, 1.0});
    const std::vector<QueryVotes> want = whole.votes_many(spans, 4, 8, 0.2, SoftVoteSettings{32, 1.0});
    for (std::size_t j = 0; j < spans.size(); ++j) {
      EXPECT_EQ(many[j].soft.votes, want[j].soft.votes) << j;
      EXPECT_EQ(many[j].counts, want[j].counts) << j;
      EXPECT_EQ(many[j].second, want[j].second) << j;
      EXPECT_EQ(grown.votes(queries[j], 4, 8, 0.2).soft.votes, want[j].soft.votes) << j;
    }
    const Trusts trusts = grown.trusts(4, 8);
    const Trusts want_trusts = whole.trusts(4, 8);
    EXPECT_EQ(trusts.trust, want_trusts.trust);
    EXPECT_EQ(trusts.override_trust, want_trusts.override_trust);
    const GridChoice grid = grown.select_k_temperature(4);
    const GridChoice want_grid = whole.select_k_temperature(4);
    EXPECT_EQ(grid.accuracy, want_grid.accuracy);
    EXPECT_EQ(grid.k, want_grid.k);
    EXPECT_EQ(grid.temperature, want_grid.temperature);
    // The memory extended is unchanged.
    ASSERT_EQ(before.size(), size - step);
    const std::vector<QueryVotes> after_votes = before.votes_many(spans, 4, 8, 0.2);
    for (std::size_t j = 0; j < spans.size(); ++j) EXPECT_EQ(after_votes[j].soft.votes, before_votes[j].soft.votes);
    if (testing::Test::HasFailure()) return;
  }
}

// A pool task that calls in here waits inside the kernel, and its thread may meanwhile run another
// task that calls in here too: every call keeps its own buffers and gets the answer of a lone call.
TEST(Evaluations, CallsFromInsidePoolTasksGiveTheLoneAnswers) {
  const std::vector<MemoryEntry> entries = awkward_entries(9, 20000, 16);
  const ExperienceMemory m(entries);
  const std::vector<std::vector<float>> queries = awkward_queries(4, entries, 120, 16);
  const std::vector<std::span<const float>> spans(queries.begin(), queries.end());
  const Trusts trusts = m.trusts(4, 8);
  const GridChoice grid = m.select_k_temperature(4);
  const std::vector<QueryVotes> votes = m.votes_many(spans, 4, 8, 0.2, SoftVoteSettings{16, 0.05});
  std::atomic<int> differ{0};
  parallel::parallel_for(12, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      if (t % 3 == 0) {
        const Trusts again = m.trusts(4, 8);
        if (again.trust != trusts.trust || again.override_trust != trusts.override_trust) ++differ;
      } else if (t % 3 == 1) {
        const GridChoice again = m.select_k_temperature(4);
        if (again.accuracy != grid.accuracy || again.k != grid.k || again.temperature != grid.temperature) ++differ;
      } else {
        const std::vector<QueryVotes> again = m.votes_many(spans, 4, 8, 0.2, SoftVoteSettings{16, 0.05});
        for (std::size_t j = 0; j < again.size(); ++j) {
          if (again[j].soft.votes != votes[j].soft.votes || again[j].counts != votes[j].counts ||
              again[j].second != votes[j].second) {
            ++differ;
          }
        }
      }
    }
  });
  EXPECT_EQ(differ.load(), 0);
}

}  // namespace
}  // namespace selvarin::decide
