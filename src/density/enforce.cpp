// Density enforcement.
//
// Each round picks the weak ATFs (too few links, a missed probe, or — from the second round on —
// fewer links than the round's budget), chooses up to `budget` concept terms for each from its
// own stemmed terms (terms shared with other ATFs first, then rarer ones, then more frequent in
// the ATF), appends the new (id, term) pairs in sorted order, rebuilds and measures again. The
// budget doubles every round so a memory that keeps failing gains links quickly. All tables are
// hash maps, but nothing is emitted in their order: candidates are sorted with a total order and
// the new pairs are sorted before they are appended.

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "core/parallel.h"
#include "density/density.h"
#include "text/text.h"

namespace selvarin::density {

namespace {

struct PairHash {
  std::size_t operator()(const std::pair<std::string_view, std::string_view>& p) const noexcept {
    const std::size_t a = StringHash{}(p.first);
    const std::size_t b = StringHash{}(p.second);
    return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};
using PairSet = std::unordered_set<std::pair<std::string_view, std::string_view>, PairHash>;

// 4 * 2^round; rounds from 62 on have no budget (the value would overflow 64 bits).
std::uint64_t round_budget(std::uint64_t round) { return round >= 62 ? 0 : (std::uint64_t{4} << round); }

}  // namespace

std::pair<std::string, std::vector<std::string>> atf_terms(const ingest::TextMap& texts, const ingest::Atf& atf) {
  std::string joined;
  auto it = texts.find(atf.id);
  const std::string_view body = it == texts.end() ? std::string_view() : std::string_view(it->second);
  joined.reserve(atf.id.size() + atf.action.size() + atf.input.size() + atf.logic.size() + body.size() + 4);
  joined += atf.id;
  joined += ' ';
  joined += atf.action;
  joined += ' ';
  joined += atf.input;
  joined += ' ';
  joined += atf.logic;
  joined += ' ';
  joined += body;
  std::vector<std::string> tokens = text::filter_stopwords(text::tokenize(joined));
  for (auto& t : tokens) t = text::stem(t);
  // The digit test runs on stems, after stemming.
  drop_numeric_tokens(tokens);
  return {atf.id, std::move(tokens)};
}

bool concept_term_allowed(std::uint64_t n, const DocFreq& df, const DensityPolicy& policy, std::string_view term) {
  if (n < 10) return true;
  auto it = df.find(term);
  const std::uint64_t f = it == df.end() ? 0 : it->second;
  return static_cast<double>(f) / static_cast<double>(n) <= policy.max_concept_df_ratio;
}

CandidateKey concept_candidate_key(const DocFreq& df, const Occurrences& occ, std::string_view term) {
  auto d = df.find(term);
  auto o = occ.find(term);
  const std::uint64_t f = d == df.end() ? 0 : d->second;
  const std::uint64_t c = o == occ.end() ? 0 : o->second;
  return {f < 2, f, c, term};
}

bool concept_candidate_less(const CandidateKey& a, const CandidateKey& b) {
  if (std::get<0>(a) != std::get<0>(b)) return !std::get<0>(a);
  if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
  if (std::get<2>(a) != std::get<2>(b)) return std::get<2>(a) > std::get<2>(b);
  return std::get<3>(a) < std::get<3>(b);
}

DensityOutcome enforce_density(memory::Store& store, const DensityPolicy& policy) {
  DensityOutcome out;
  out.before = measure_density(store, policy);
  DensityReport current = out.before;
  if (out.before.passes) {
    out.after = std::move(current);
    return out;
  }

  const std::uint64_t threshold = std::max<std::uint64_t>(policy.min_links_per_function, 1);
  std::uint64_t r = 0;
  std::uint64_t added = 0;

  while (r < policy.max_rounds && current.functions != 0) {
    const std::uint64_t budget = round_budget(r);

    std::unordered_set<std::string_view, StringHash> failing(current.probe_failures.begin(), current.probe_failures.end());

    const auto& atfs = store.atfs;
    std::vector<std::pair<std::string, std::vector<std::string>>> lists(atfs.size());
    parallel::parallel_for(atfs.size(), 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i != end; ++i) lists[i] = atf_terms(store.texts, atfs[i]);
    });

    // Document frequency: each ATF counts once per distinct term.
    DocFreq df;
    std::vector<std::string_view> distinct;
    for (const auto& [id, terms] : lists) {
      distinct.assign(terms.begin(), terms.end());
      std::sort(distinct.begin(), distinct.end());
      distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
      for (std::string_view t : distinct) ++df[t];
    }
    PairSet linked;
    linked.reserve(store.concepts.size());
    for (const auto& [id, term] : store.concepts) linked.emplace(id, term);

    const std::uint64_t n = atfs.size();
    std::vector<std::pair<std::string, std::string>> fresh;
    std::string node_id;
    Occurrences occ;
    std::vector<CandidateKey> cands;
    for (const auto& [id, terms] : lists) {
      node_id.assign("F_");
      node_id += id;
      const std::optional<graph::NodeIndex> ni = store.graph().find(node_id);
      const std::uint64_t degree = ni ? store.graph().adjacency[*ni].size() : 0;
      const bool weak = degree < threshold || failing.contains(id) || (r >= 1 && degree < budget);
      if (!weak) continue;

      occ.clear();
      for (const auto& t : terms) ++occ[t];
      cands.clear();
      for (const auto& [t, c] : occ) {
        if (concept_term_allowed(n, df, policy, t)) cands.push_back(concept_candidate_key(df, occ, t));
      }
      if (cands.empty()) {
        for (const auto& [t, c] : occ) cands.push_back(concept_candidate_key(df, occ, t));
      }
      std::stable_sort(cands.begin(), cands.end(), concept_candidate_less);
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(budget, cands.size()));
      for (std::size_t c = 0; c < take; ++c) {
        const std::string_view term = std::get<3>(cands[c]);
        // A candidate already linked still uses up its unit of the budget.
        if (!linked.contains({std::string_view(id), term})) fresh.emplace_back(id, std::string(term));
      }
    }

    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
    ++r;
    if (fresh.empty()) break;

    // Views into `lists`, `failing` and `store.concepts` end here, before the store changes.
    linked.clear();
    failing.clear();
    added += fresh.size();
    store.add_concepts(std::move(fresh));
    current = measure_density(store, policy);
    if (current.passes) break;
  }

  out.after = std::move(current);
  out.rounds = r;
  out.concepts_added = added;
  return out;
}

}  // namespace selvarin::density
