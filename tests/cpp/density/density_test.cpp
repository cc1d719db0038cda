#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "density/density.h"
#include "density/policy.h"
#include "json/value.h"
#include "json/writer.h"
#include "memory/store.h"
#include "text/text.h"

namespace {

using selvarin::density::CandidateKey;
using selvarin::density::DensityPolicy;
using selvarin::density::DocFreq;
using selvarin::density::Occurrences;
using selvarin::ingest::Atf;
using selvarin::memory::Store;
using selvarin::memory::TextPair;
namespace density = selvarin::density;

Atf atf(std::string id, std::string action, std::vector<std::string> data = {}) {
  Atf a;
  a.id = std::move(id);
  a.action = std::move(action);
  a.data_connections = std::move(data);
  return a;
}

Store store_of(std::vector<Atf> atfs, std::vector<TextPair> concepts = {}) {
  Store s;
  s.atfs = std::move(atfs);
  s.concepts = std::move(concepts);
  s.rebuild();
  return s;
}

std::string stem(const char* w) { return selvarin::text::stem(w); }

// A memory where retrieval misses some functions. Each "a<i>" has a long label and text of a
// common word plus one rare word of its own in its text; six short functions "b<j>" are joined to
// a concept node named by every rare word, so a query for the rare word ranks the six (through the
// short concept node) above the long "a<i>". The `fillers` are short functions found by their own
// id. With `data` set every function also links to one shared data node.
Store missed_probe_store(int missed, int fillers, bool data = false) {
  auto letters = [](int i) {
    std::string w(3, 'a');
    w[0] = static_cast<char>('a' + i / 676 % 26);
    w[1] = static_cast<char>('a' + i / 26 % 26);
    w[2] = static_cast<char>('a' + i % 26);
    return w;
  };
  std::string pad;
  for (int i = 0; i < 50; ++i) pad += "sync ";
  const std::vector<std::string> shared = data ? std::vector<std::string>{"sync"} : std::vector<std::string>{};
  Store s;
  for (int i = 0; i < missed; ++i) {
    const std::string id = "a" + std::to_string(i);
    s.atfs.push_back(atf(id, pad, shared));
    s.texts[id] = pad + "zq" + letters(i);
  }
  for (int j = 0; j < 6; ++j) {
    const std::string id = "b" + std::to_string(j);
    s.atfs.push_back(atf(id, "sync", shared));
    for (int i = 0; i < missed; ++i) s.concepts.emplace_back(id, "zq" + letters(i));
  }
  for (int i = 0; i < fillers; ++i) s.atfs.push_back(atf("hit" + letters(i), "sync", shared));
  s.rebuild();
  return s;
}

std::vector<std::string> numbered(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(std::string(prefix).append(std::to_string(i)));
  return out;
}

// ---- measurement ------------------------------------------------------------------------------

TEST(MeasureDensity, EmptyStore) {
  Store s;
  const auto rep = density::measure_density(s, DensityPolicy{});
  EXPECT_EQ(selvarin::json::to_string(rep.to_json()),
            R"({"functions":0,"nodes":0,"edges":0,"blocks":0,"concept_nodes":0,"isolated_functions":0,)"
            R"("min_links_per_function":0,"mean_links_per_function":0.0,"avg_degree":0.0,)"
            R"("singleton_block_ratio":0.0,"vocabulary":0,"probes":0,"probe_recall":1.0,"probe_failures":[],)"
            R"("passes":false,"violations":["memory has no ATFs"]})");

  DensityPolicy above_one;
  above_one.min_probe_recall = 1.5;
  EXPECT_EQ(density::measure_density(s, above_one).violations,
            (std::vector<std::string>{"memory has no ATFs", "probe recall 1.000 < 1.500"}));
}

TEST(MeasureDensity, LinkStatistics) {
  // f1 - D_x - f2 - D_y, plus a concept node on f1.
  Store s = store_of({atf("f1", "alpha", {"x"}), atf("f2", "beta", {"x", "y"})}, {{"f1", "kappa"}});
  const auto rep = density::measure_density(s, DensityPolicy{});
  EXPECT_EQ(rep.functions, 2u);
  EXPECT_EQ(rep.nodes, 5u);
  EXPECT_EQ(rep.edges, 4u);
  EXPECT_EQ(rep.concept_nodes, 1u);
  EXPECT_EQ(rep.isolated_functions, 0u);
  EXPECT_EQ(rep.min_links_per_function, 2u);
  EXPECT_DOUBLE_EQ(rep.mean_links_per_function, 2.0);
  EXPECT_DOUBLE_EQ(rep.avg_degree, 8.0 / 5.0);
  EXPECT_EQ(rep.blocks, s.graph().blocks.size());
  EXPECT_EQ(rep.vocabulary, s.index().vocab.size());
}

TEST(MeasureDensity, ViolationsByPolicy) {
  struct Row {
    const char* name;
    std::vector<Atf> atfs;
    DensityPolicy policy;
    std::vector<std::string> want;
  };
  DensityPolicy defaults;
  DensityPolicy no_min_links;
  no_min_links.min_links_per_function = 0;
  DensityPolicy three_links;
  three_links.min_links_per_function = 3;
  DensityPolicy two_isolated;
  two_isolated.max_isolated_functions = 2;
  DensityPolicy strict_recall;
  strict_recall.min_probe_recall = 1.0;

  const std::vector<Row> rows = {
      {"one isolated function", {atf("f1", "lonely widget")}, defaults,
       {"1 isolated ATFs (max 0)", "1 ATFs have < 2 links"}},
      {"min links 0 never counts links", {atf("f1", "lonely widget")}, no_min_links, {"1 isolated ATFs (max 0)"}},
      {"isolated within limit", {atf("f1", "lonely widget")}, two_isolated, {"1 ATFs have < 2 links"}},
      {"counts only those below the threshold",
       {atf("f1", "alpha", {"x", "y", "z"}), atf("f2", "beta", {"x"}), atf("f3", "gamma", {"y", "q"})}, three_links,
       {"2 ATFs have < 3 links"}},
      {"every probe hits under a strict threshold", {atf("f1", "alpha", {"x", "y"}), atf("f2", "beta", {"x", "y"})},
       strict_recall, {}},
  };
  for (const auto& r : rows) {
    Store s = store_of(r.atfs);
    const auto rep = density::measure_density(s, r.policy);
    EXPECT_EQ(rep.violations, r.want) << r.name;
    EXPECT_EQ(rep.passes, r.want.empty()) << r.name;
  }
}

TEST(Probes, DropNumericTokens) {
  std::vector<std::string> t = {"", "12", "a1", "007", "x", "\xEF\xBC\x91", "1.5", "0"};
  density::drop_numeric_tokens(t);
  // Only ASCII digits count; a full-width digit and a dotted number stay.
  EXPECT_EQ(t, (std::vector<std::string>{"a1", "x", "\xEF\xBC\x91", "1.5"}));
}

TEST(Probes, BuildProbeChoosesRarestThenSmallestTerm) {
  Store s = store_of({atf("f1", "zeta alpha common"), atf("f2", "common orange"), atf("f3", "the 42 of"),
                      atf("f4", "beta common 7")});
  auto p1 = density::build_probe(s.graph(), s.index(), s.atfs[0]);
  ASSERT_TRUE(p1.has_value());
  EXPECT_EQ(p1->atf_id, "f1");
  EXPECT_EQ(p1->term, "alpha");  // alpha and zeta both occur once: the smaller wins
  EXPECT_EQ(p1->df, 1u);

  auto p2 = density::build_probe(s.graph(), s.index(), s.atfs[1]);
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(p2->term, "orange");

  // Only stop words and digits: no probe.
  EXPECT_FALSE(density::build_probe(s.graph(), s.index(), s.atfs[2]).has_value());
  // Not in the graph: no probe.
  EXPECT_FALSE(density::build_probe(s.graph(), s.index(), atf("absent", "alpha")).has_value());

  const std::vector<std::string> terms = {"beta", "common"};
  auto [term, df] = density::rarest_term(terms, s.index());
  EXPECT_EQ(term, "beta");
  EXPECT_EQ(df, 1u);
  const std::vector<std::string> unknown = {"common", "zzzz"};
  auto [t2, df2] = density::rarest_term(unknown, s.index());
  EXPECT_EQ(t2, "zzzz");
  EXPECT_EQ(df2, 0u);
}

TEST(Probes, SamplingAndDocumentFrequencyFilter) {
  // Five functions, each findable by its own unique word.
  std::vector<Atf> atfs;
  const char* words[] = {"amber", "basil", "cedar", "delta", "ember"};
  for (int i = 0; i < 5; ++i) atfs.push_back(atf("f" + std::to_string(i), words[i], {"hub"}));
  Store s = store_of(atfs);

  struct Row {
    std::uint64_t max_probes, probe_k, want_probes;
  } rows[] = {
      {400, 5, 5},  // fewer probes than the sample size: all
      {2, 5, 3},    // step 2: positions 0, 2, 4
      {0, 5, 1},    // behaves as 1: only the first probe
      {1, 5, 1},
      {400, 0, 0},  // every probe term has postings, so none is evaluated
      {400, 1, 5},  // a df (1) equal to probe_k is still evaluated
  };
  for (const auto& r : rows) {
    DensityPolicy p;
    p.max_probes = r.max_probes;
    p.probe_k = r.probe_k;
    const auto rep = density::measure_density(s, p);
    EXPECT_EQ(rep.probes, r.want_probes) << "max_probes=" << r.max_probes << " probe_k=" << r.probe_k;
    EXPECT_DOUBLE_EQ(rep.probe_recall, 1.0);
    EXPECT_TRUE(rep.probe_failures.empty());
  }
}

TEST(Probes, CommonTermIsSampledButNotEvaluated) {
  std::vector<Atf> atfs;
  for (int i = 1; i <= 7; ++i) atfs.push_back(atf(std::string("f").append(std::to_string(i)), "shared"));
  Store s = store_of(atfs);
  const auto rep = density::measure_density(s, DensityPolicy{});
  EXPECT_EQ(rep.probes, 0u);
  EXPECT_DOUBLE_EQ(rep.probe_recall, 1.0);
}

TEST(Probes, RunProbeHitsItsOwnFunction) {
  Store s = store_of({atf("f1", "amber", {"hub"}), atf("f2", "basil", {"hub"})});
  DensityPolicy p;
  EXPECT_TRUE(density::run_probe(s.graph(), s.index(), {"f1", "amber", 1}, p));
  EXPECT_FALSE(density::run_probe(s.graph(), s.index(), {"f2", "amber", 1}, p));
  // A term nothing matches ends in the hub stage, which never counts.
  EXPECT_FALSE(density::run_probe(s.graph(), s.index(), {"f1", "qqqqqqqq", 0}, p));
}

TEST(Probes, MissedProbesAreListedInOrderUpToTwenty) {
  DensityPolicy strict;
  strict.min_probe_recall = 1.0;
  struct Row {
    int missed, fillers;
    std::uint64_t want_probes;
    std::vector<std::string> want_failures;
    const char* want_recall_violation;
  };
  const std::vector<Row> rows = {
      {1, 39, 40, {"a0"}, "probe recall 0.975 < 1.000"},
      // 25 misses: only the first 20, in store order (a10 after a9, not in byte order).
      {25, 300, 325, numbered("a", 20), "probe recall 0.923 < 1.000"},
  };
  for (const auto& r : rows) {
    Store s = missed_probe_store(r.missed, r.fillers);
    const auto rep = density::measure_density(s, strict);
    EXPECT_EQ(rep.probes, r.want_probes) << r.missed;
    EXPECT_DOUBLE_EQ(rep.probe_recall,
                     static_cast<double>(r.want_probes - r.missed) / static_cast<double>(r.want_probes))
        << r.missed;
    EXPECT_EQ(rep.probe_failures, r.want_failures) << r.missed;
    ASSERT_FALSE(rep.violations.empty()) << r.missed;
    EXPECT_EQ(rep.violations.back(), r.want_recall_violation) << r.missed;
  }
}

// ---- enforcement ------------------------------------------------------------------------------

TEST(ConceptCandidates, OrderOfTheExample) {
  DocFreq df = {{"store", 2}, {"queue", 2}, {"cache", 3}, {"token", 1}};
  Occurrences occ = {{"store", 3}, {"queue", 1}, {"cache", 1}, {"token", 5}};
  std::vector<std::string_view> terms = {"token", "cache", "queue", "store"};
  std::vector<CandidateKey> keys;
  for (auto t : terms) keys.push_back(density::concept_candidate_key(df, occ, t));
  std::sort(keys.begin(), keys.end(), density::concept_candidate_less);
  std::vector<std::string_view> got;
  for (const auto& k : keys) got.push_back(std::get<3>(k));
  EXPECT_EQ(got, (std::vector<std::string_view>{"store", "queue", "cache", "token"}));
}

TEST(ConceptCandidates, LessTable) {
  struct Row {
    CandidateKey a, b;
    bool want;
  } rows[] = {
      {{false, 9, 1, "z"}, {true, 1, 9, "a"}, true},   // shared before rare
      {{true, 1, 9, "a"}, {false, 9, 1, "z"}, false},
      {{false, 2, 1, "z"}, {false, 3, 9, "a"}, true},  // df ascending
      {{false, 2, 5, "z"}, {false, 2, 4, "a"}, true},  // occurrences descending
      {{false, 2, 4, "ab"}, {false, 2, 4, "abc"}, true},  // prefix first
      {{false, 2, 4, "ab"}, {false, 2, 4, "ab"}, false},  // irreflexive
  };
  for (const auto& r : rows) {
    EXPECT_EQ(density::concept_candidate_less(r.a, r.b), r.want)
        << std::get<3>(r.a) << " vs " << std::get<3>(r.b);
  }
}

TEST(ConceptCandidates, AllowedByRatio) {
  DocFreq df = {{"ten", 10}, {"eleven", 11}, {"nine", 9}};
  DensityPolicy p;  // ratio 0.5
  struct Row {
    std::uint64_t n;
    const char* term;
    bool want;
  } rows[] = {{20, "ten", true}, {20, "eleven", false}, {9, "nine", true}, {9, "eleven", true}, {20, "absent", true}};
  for (const auto& r : rows) {
    EXPECT_EQ(density::concept_term_allowed(r.n, df, p, r.term), r.want) << r.n << " " << r.term;
  }
}

TEST(AtfTerms, StemmedWithoutStopWordsOrNumbers) {
  selvarin::ingest::TextMap texts = {{"pay_1", "Retries 3 times"}};
  Atf a = atf("pay_1", "Charges the cards");
  a.input = "amount";
  a.logic = "42";
  auto [id, terms] = density::atf_terms(texts, a);
  EXPECT_EQ(id, "pay_1");
  std::vector<std::string> want;
  for (const char* w : {"pay", "charges", "cards", "amount", "retries", "times"}) want.push_back(stem(w));
  EXPECT_EQ(terms, want);
}

TEST(EnforceDensity, PassingEmptyAndZeroRounds) {
  DensityPolicy lenient;
  lenient.min_links_per_function = 0;
  lenient.max_isolated_functions = 10;
  lenient.min_probe_recall = 0.0;
  DensityPolicy zero_rounds;
  zero_rounds.max_rounds = 0;

  struct Row {
    const char* name;
    std::vector<Atf> atfs;
    DensityPolicy policy;
  } rows[] = {
      {"passing memory", {atf("f1", "alpha")}, lenient},
      {"empty memory", {}, DensityPolicy{}},
      {"max_rounds 0", {atf("f1", "alpha"), atf("f2", "beta")}, zero_rounds},
  };
  for (const auto& r : rows) {
    Store s = store_of(r.atfs);
    const auto out = density::enforce_density(s, r.policy);
    EXPECT_EQ(out.rounds, 0u) << r.name;
    EXPECT_EQ(out.concepts_added, 0u) << r.name;
    EXPECT_EQ(out.after, out.before) << r.name;
    EXPECT_TRUE(s.concepts.empty()) << r.name;
  }
}

TEST(EnforceDensity, BudgetSkipsLinkedCandidatesButCountsThem) {
  // One isolated ATF with six terms of distinct frequency; the two most frequent are linked already.
  Atf a = atf("x", "alpha alpha alpha alpha alpha alpha beta beta beta beta beta gamma gamma gamma gamma "
                   "delta delta delta epsilon epsilon zeta");
  Store s = store_of({a}, {{"x", stem("alpha")}, {"x", stem("beta")}});
  DensityPolicy p;
  p.min_links_per_function = 3;  // degree 2 from the two concepts: still weak
  p.max_rounds = 1;
  const auto out = density::enforce_density(s, p);
  EXPECT_EQ(out.rounds, 1u);
  EXPECT_EQ(out.concepts_added, 2u);
  std::vector<TextPair> want = {{"x", stem("alpha")}, {"x", stem("beta")}};
  std::vector<TextPair> added = {{"x", stem("gamma")}, {"x", stem("delta")}};
  std::sort(added.begin(), added.end());
  want.insert(want.end(), added.begin(), added.end());
  EXPECT_EQ(s.concepts, want);
  EXPECT_TRUE(s.graph().find("K_" + stem("gamma")).has_value());  // the store was rebuilt
  EXPECT_EQ(out.after.concept_nodes, 4u);
}

TEST(EnforceDensity, TooCommonTermsFallBackToAllTerms) {
  // Ten isolated ATFs share both their terms (df ratio 1.0 > 0.5): each takes them anyway.
  std::vector<Atf> atfs;
  for (int i = 0; i < 10; ++i) atfs.push_back(atf("f" + std::to_string(i), "widget gadget"));
  Store s = store_of(atfs);
  const auto out = density::enforce_density(s, DensityPolicy{});
  EXPECT_FALSE(out.before.passes);
  EXPECT_EQ(out.concepts_added, 20u);
  EXPECT_EQ(out.rounds, 1u);
  EXPECT_TRUE(out.after.passes) << selvarin::json::to_string(out.after.to_json());
  ASSERT_EQ(s.concepts.size(), 20u);
  // Sorted by id, then term.
  EXPECT_TRUE(std::is_sorted(s.concepts.begin(), s.concepts.end()));
  EXPECT_EQ(s.concepts[0].first, "f0");
}

TEST(EnforceDensity, FromRoundOneWellLinkedAtfsBelowBudgetAreWeak) {
  // "rich" has 7 links and passes the threshold; "poor" is isolated. A recall above 1 keeps the
  // memory failing so the second round (budget 8) runs.
  Store s = store_of({atf("rich", "ornate", {"a", "b", "c", "d", "e", "f", "g"}), atf("poor", "bare thing")});
  DensityPolicy p;
  p.min_probe_recall = 2.0;
  p.max_rounds = 1;
  auto out = density::enforce_density(s, p);
  EXPECT_EQ(out.rounds, 1u);
  for (const auto& c : s.concepts) EXPECT_EQ(c.first, "poor");

  Store s2 = store_of({atf("rich", "ornate", {"a", "b", "c", "d", "e", "f", "g"}), atf("poor", "bare thing")});
  p.max_rounds = 2;
  out = density::enforce_density(s2, p);
  EXPECT_EQ(out.rounds, 2u);
  EXPECT_TRUE(std::any_of(s2.concepts.begin(), s2.concepts.end(), [](const TextPair& c) { return c.first == "rich"; }));
}

TEST(EnforceDensity, SecondCallStartsAtRoundZeroAndNeverRepeatsAPair) {
  Store s = store_of({atf("solo", "lonely widget")});
  DensityPolicy p;
  p.min_probe_recall = 2.0;  // never passes
  p.max_rounds = 1;
  const auto first = density::enforce_density(s, p);
  EXPECT_EQ(first.rounds, 1u);
  EXPECT_EQ(first.concepts_added, 3u);  // solo, lonely, widget
  const auto concepts = s.concepts;

  // Budget 4 again: every candidate is linked, so the round chooses nothing.
  const auto second = density::enforce_density(s, p);
  EXPECT_EQ(second.rounds, 1u);
  EXPECT_EQ(second.concepts_added, 0u);
  EXPECT_EQ(second.after, second.before);
  EXPECT_EQ(s.concepts, concepts);
}

TEST(EnforceDensity, AtfMissingFromTheGraphIsWeak) {
  Store s = store_of({atf("f1", "alpha", {"x", "y"}), atf("f2", "beta", {"x", "y"})});
  s.atfs.push_back(atf("ghost", "spectral"));  // not rebuilt: no node "F_ghost"
  DensityPolicy p;
  p.min_probe_recall = 2.0;
  p.max_rounds = 1;
  const auto out = density::enforce_density(s, p);
  EXPECT_EQ(out.rounds, 1u);
  ASSERT_FALSE(s.concepts.empty());
  for (const auto& c : s.concepts) EXPECT_EQ(c.first, "ghost");
}

TEST(EnforceDensity, OnlyTheListedProbeFailuresAreWeak) {
  // Every function has one link (the shared data node), so under a link threshold of 1 the only
  // weak ATFs of round 0 are the 20 listed failures; a20..a24 missed too but are not listed.
  Store s = missed_probe_store(25, 300, /*data=*/true);
  DensityPolicy p;
  p.min_links_per_function = 0;
  p.min_probe_recall = 1.0;
  p.max_rounds = 1;
  const auto out = density::enforce_density(s, p);
  EXPECT_EQ(out.before.isolated_functions, 0u);
  EXPECT_EQ(out.before.probe_failures.size(), 20u);
  EXPECT_EQ(out.rounds, 1u);
  std::vector<std::string> linked;
  for (const auto& [id, term] : s.concepts) {
    if (id[0] == 'a') linked.push_back(id);
  }
  std::vector<std::string> want = numbered("a", 20);
  std::sort(want.begin(), want.end());  // appended sorted by id in byte order
  EXPECT_EQ(linked, want);
}

TEST(EnforceDensity, IsolatedAtfsAreWeakEvenWithoutALinkMinimum) {
  // The link threshold is never below 1, so an isolated ATF is weak although the policy asks for
  // no links; it gains concept links and the isolation violation goes away.
  Store s = store_of({atf("solo", "lonely widget"), atf("pair", "gizmo", {"hub"}), atf("mate", "doohickey", {"hub"})});
  DensityPolicy p;
  p.min_links_per_function = 0;
  const auto out = density::enforce_density(s, p);
  EXPECT_EQ(out.before.violations, (std::vector<std::string>{"1 isolated ATFs (max 0)"}));
  EXPECT_EQ(out.rounds, 1u);
  EXPECT_GT(out.concepts_added, 0u);
  for (const auto& c : s.concepts) EXPECT_EQ(c.first, "solo");
  EXPECT_TRUE(out.after.passes) << selvarin::json::to_string(out.after.to_json());
}

TEST(EnforceDensity, EmptyLaterRoundKeepsTheLastChangedReport) {
  // Round 0 links the isolated ATF; the memory still fails (recall above 1) and round 1 finds
  // every candidate linked: two rounds, and `after` is the report measured after round 0.
  Store s = store_of({atf("solo", "lonely widget")});
  DensityPolicy p;
  p.min_probe_recall = 2.0;
  const auto out = density::enforce_density(s, p);
  EXPECT_EQ(out.rounds, 2u);
  EXPECT_EQ(out.concepts_added, 3u);
  EXPECT_NE(out.after, out.before);
  EXPECT_EQ(out.after, density::measure_density(s, p));
  EXPECT_EQ(out.after.concept_nodes, 3u);
}

TEST(DensityOutcome, JsonMembersInOrder) {
  Store s;
  const auto out = density::enforce_density(s, DensityPolicy{});
  const auto v = out.to_json();
  const auto& o = v.as_object();
  ASSERT_EQ(o.size(), 4u);
  EXPECT_EQ(o[0].first, "before");
  EXPECT_EQ(o[1].first, "after");
  EXPECT_EQ(o[2].first, "rounds");
  EXPECT_EQ(o[3].first, "concepts_added");
  EXPECT_EQ(o[0].second, o[1].second);
}

}  // namespace
