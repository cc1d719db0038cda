// Density of the memory: how densely function nodes are linked and how well retrieval finds each
// function (measurement), and the rounds of concept links that raise it (enforcement).
//
// Contract: `measure_density` only reads the store and returns a `DensityReport` under a policy:
// link counts from the graph, and a recall measured by sampled retrieval probes (one query per
// evaluated probe, for the rarest term of a function's own label and text). `enforce_density`
// appends (ATF id, stemmed term) pairs to the store's `concepts` in rounds with a doubling budget,
// rebuilding and measuring after each round that appended pairs, until the memory passes, a round
// finds nothing new or `max_rounds` rounds ran. It never removes a pair. Neither can fail; every
// result is independent of thread scheduling and of hash order.
//
// Thread safety: the caller holds the store lock (shared for `measure_density`, exclusive for
// `enforce_density`); probes and term lists run on the data-parallel pool and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/string_hash.h"
#include "density/policy.h"
#include "graph/graph.h"
#include "index/term_index.h"
#include "ingest/atf_record.h"
#include "memory/store.h"

namespace selvarin::json {
class Value;
}

namespace selvarin::density {

struct DensityReport {
  std::uint64_t functions = 0;
  std::uint64_t nodes = 0;
  std::uint64_t edges = 0;
  std::uint64_t blocks = 0;
  std::uint64_t concept_nodes = 0;
  std::uint64_t isolated_functions = 0;
  std::uint64_t min_links_per_function = 0;  // observed minimum degree of a function node
  double mean_links_per_function = 0.0;
  double avg_degree = 0.0;
  double singleton_block_ratio = 0.0;
  std::uint64_t vocabulary = 0;
  std::uint64_t probes = 0;  // probes evaluated
  double probe_recall = 1.0;
  std::vector<std::string> probe_failures;  // ATF ids of missed probes, first 20, probe order
  bool passes = false;
  std::vector<std::string> violations;

  // The sixteen members under their own names, in declaration order.
  json::Value to_json() const;

  friend bool operator==(const DensityReport&, const DensityReport&) = default;
};

struct DensityOutcome {
  DensityReport before;
  DensityReport after;
  std::uint64_t rounds = 0;          // rounds begun, a final round that appended nothing included
  std::uint64_t concepts_added = 0;  // pairs appended over all rounds

  // {"before", "after", "rounds", "concepts_added"}.
  json::Value to_json() const;
};

// One retrieval probe: the function's ATF id, its rarest term and that term's document frequency.
struct Probe {
  std::string atf_id;
  std::string term;
  std::uint64_t df = 0;

  friend bool operator==(const Probe&, const Probe&) = default;
};

// Measures the store under `policy`. Reads only.
DensityReport measure_density(const memory::Store& store, const DensityPolicy& policy);

// The probe of one ATF, or none when its function node is missing or its text yields no term.
std::optional<Probe> build_probe(const graph::Graph& graph, const index::TermIndex& index, const ingest::Atf& atf);

// The term of `terms` (sorted, distinct, not empty) with the smallest postings length in the index
// (0 when absent), the first of equal ones; with that length.
std::pair<std::string, std::uint64_t> rarest_term(std::span<const std::string> terms, const index::TermIndex& index);

// Removes every token that is empty or made only of ASCII digits, keeping the others' order.
void drop_numeric_tokens(std::vector<std::string>& tokens);

// True when a query for the probe's term (k = probe_k, no dense side) is matched and has a hit
// with the id "F_" + atf_id.
bool run_probe(const graph::Graph& graph, const index::TermIndex& index, const Probe& probe,
               const DensityPolicy& policy);

// Appends concept links in rounds until the memory passes; rebuilds the store after each round
// that appended pairs.
DensityOutcome enforce_density(memory::Store& store, const DensityPolicy& policy);

// The ATF's stemmed, stop-word-free, non-numeric terms of "id action input logic text", text
// order, repeats kept; `texts` supplies the body text (none: empty).
std::pair<std::string, std::vector<std::string>> atf_terms(const ingest::TextMap& texts, const ingest::Atf& atf);

// Term -> number of ATFs whose term list holds it.
using DocFreq = std::unordered_map<std::string_view, std::uint64_t, StringHash>;
// Term -> occurrences in one ATF's term list.
using Occurrences = std::unordered_map<std::string_view, std::uint64_t, StringHash>;

// Every term when n < 10; otherwise those held by at most `max_concept_df_ratio` of the n ATFs.
bool concept_term_allowed(std::uint64_t n, const DocFreq& df, const DensityPolicy& policy, std::string_view term);

// (rare flag = df < 2, df, occurrences, term).
using CandidateKey = std::tuple<bool, std::uint64_t, std::uint64_t, std::string_view>;
CandidateKey concept_candidate_key(const DocFreq& df, const Occurrences& occ, std::string_view term);

// Shared terms before rare ones, then df ascending, occurrences descending, term ascending.
bool concept_candidate_less(const CandidateKey& a, const CandidateKey& b);

}  // namespace selvarin::density
