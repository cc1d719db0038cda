// The final probabilities of a decision item, and the orders that rank probabilities and
// similarities.
//
// All arithmetic is 64-bit. NaN values (only a model or embedder emitting non-finite numbers can
// produce them) rank last and fail every comparison, so they never abort a call.
#include "system1/decide/pipeline_internal.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace selvarin::decide::internal {

std::vector<std::size_t> probability_order(std::span<const double> values) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool na = std::isnan(values[a]), nb = std::isnan(values[b]);
    if (na || nb) return !na && nb;
    return values[a] > values[b];
  });
  return order;
}

std::vector<std::size_t> similarity_order(std::span<const float> similarities) {
  std::vector<std::size_t> order(similarities.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool na = std::isnan(similarities[a]), nb = std::isnan(similarities[b]);
    if (na != nb) return nb;
    if (!na && similarities[a] != similarities[b]) return similarities[a] > similarities[b];
    return a < b;
  });
  return order;
}

namespace {

// The blend multiplies each candidate's probability by (vote + kVoteFloor)^weight: a vote of 0
// still leaves a factor, so the memory narrows the model's choice without vetoing it.
constexpr double kVoteFloor = 0.001;
// The least probability inside the blend's logarithm (a NaN probability counts as it too).
constexpr double kLeastBlendProbability = 1e-12;
// The least divisor of the blend's renormalisation (a NaN sum counts as it too).
constexpr double kLeastBlendSum = 1e-300;

void add_missing(std::vector<std::size_t>& candidates, std::size_t option) {
  if (std::find(candidates.begin(), candidates.end(), option) == candidates.end()) candidates.push_back(option);
}

}  // namespace

void final_stage(DecideItem& item, std::span<const double> p, const FinalInputs& in, const DecideOptions& options) {
  const std::size_t n = in.option_count;
  std::vector<std::size_t> candidates = item.candidates;
  std::vector<double> full(n, 0.0);
  for (std::size_t j = 0; j < candidates.size() && j < p.size(); ++j) full[candidates[j]] = p[j];

  // Top two among the candidates; equal values are separate entries.
  std::vector<double> values;
  values.reserve(candidates.size());
  for (std::size_t c : candidates) values.push_back(full[c]);
  std::sort(values.begin(), values.end(), [](double a, double b) {
    const bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return !na && nb;
    return a > b;
  });
  const double top1 = values.empty() ? 0.0 : values[0];
  const double top2 = values.size() < 2 ? 0.0 : values[1];

  if (!candidates.empty() && options.experience_below_margin > top1 - top2 && item.soft_votes) {
    const std::vector<double>& m = *item.soft_votes;
    double sum = 0.0;
    for (std::size_t c : candidates) {
      const double floor = std::isnan(full[c]) ? kLeastBlendProbability : std::max(full[c], kLeastBlendProbability);
      full[c] = std::exp(std::log(m[c] + kVoteFloor) * in.weight + std::log(floor));
      sum += full[c];
    }
    const double s = std::isnan(sum) ? kLeastBlendSum : std::max(sum, kLeastBlendSum);
    for (std::size_t c : candidates) full[c] = full[c] / s;
  }

  if (item.memory_first_votes) {
    const std::vector<double>& v = *item.memory_first_votes;
    full = v;
    full.resize(n, 0.0);
    for (std::size_t i = 0; i < v.size() && i < n; ++i) {
      if (v[i] > 0.0) add_missing(candidates, i);
    }
    std::sort(candidates.begin(), candidates.end());
    item.memory_first = true;
  } else if (options.experience_override_agree != 0 && in.override_trust >= options.experience_override_min_trust &&
             item.count_votes && !item.count_votes->empty()) {
    const std::vector<std::uint64_t>& c = *item.count_votes;
    const std::uint64_t most = *std::max_element(c.begin(), c.end());
    if (most >= options.experience_override_agree) {
      std::uint64_t total = 0;
      for (std::uint64_t x : c) total += x;
      if (total == 0) total = 1;
      const std::size_t m = std::min(c.size(), n);
      for (std::size_t i = 0; i < m; ++i) full[i] = static_cast<double>(c[i]) / static_cast<double>(total);
      for (std::size_t i = 0; i < m; ++i) {
        if (c[i] > 0) add_missing(candidates, i);
      }
      std::sort(candidates.begin(), candidates.end());
      item.override_applied = true;
    }
  }

  item.candidates = std::move(candidates);
  item.probabilities = std::move(full);
}

}  // namespace selvarin::decide::internal
