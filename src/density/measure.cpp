// Density measurement.
//
// Link statistics come straight from the graph's adjacency lists. Findability is measured with
// probes: each function gets the rarest term of its own label and text (rarity = postings length,
// no document scan), the probes are sampled at a fixed step so their number stays near
// `max_probes` however large the memory is, probes whose term is too common to rank within
// `probe_k` hits are skipped, and the rest are run as ordinary queries in parallel. Results are
// collected by position, so the report never depends on scheduling.

#include <algorithm>
#include <charconv>
#include <string>

#include "core/parallel.h"
#include "density/density.h"
#include "json/value.h"
#include "query/query.h"
#include "text/text.h"

namespace selvarin::density {

namespace {

// Limits only how many failing ids are listed; the recall still counts every evaluated probe.
// Enforcement treats the listed ids as failing, so at most this many ATFs are marked weak for that
// reason in a round.
constexpr std::size_t kMaxListedFailures = 20;

json::Value string_list(const std::vector<std::string>& v) {
  json::Array a;
  a.reserve(v.size());
  for (const auto& s : v) a.emplace_back(s);
  return json::Value(std::move(a));
}

// Three digits after the point, rounded as printf does in the C locale, whatever the process
// locale is.
std::string fixed3(double x) {
  char buf[400];  // enough for any finite double in fixed notation
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, 3);
  // If the conversion fails the string is empty, and the violation message then lacks that number.
  if (res.ec != std::errc()) return {};
  return std::string(buf, res.ptr);
}

}  // namespace

// Writes each report field under its own name in declaration order, with the two string lists as
// JSON arrays.
json::Value DensityReport::to_json() const {
  json::Object o;
  o.reserve(16);
  o.push_unique("functions", json::Value(functions));
  o.push_unique("nodes", json::Value(nodes));
  o.push_unique("edges", json::Value(edges));
  o.push_unique("blocks", json::Value(blocks));
  o.push_unique("concept_nodes", json::Value(concept_nodes));
  o.push_unique("isolated_functions", json::Value(isolated_functions));
  o.push_unique("min_links_per_function", json::Value(min_links_per_function));
  o.push_unique("mean_links_per_function", json::Value(mean_links_per_function));
  o.push_unique("avg_degree", json::Value(avg_degree));
  o.push_unique("singleton_block_ratio", json::Value(singleton_block_ratio));
  o.push_unique("vocabulary", json::Value(vocabulary));
  o.push_unique("probes", json::Value(probes));
  o.push_unique("probe_recall", json::Value(probe_recall));
  o.push_unique("probe_failures", string_list(probe_failures));
  o.push_unique("passes", json::Value(passes));
  o.push_unique("violations", string_list(violations));
  return json::Value(std::move(o));
}

json::Value DensityOutcome::to_json() const {
  json::Object o;
  o.reserve(4);
  o.push_unique("before", before.to_json());
  o.push_unique("after", after.to_json());
  o.push_unique("rounds", json::Value(rounds));
  o.push_unique("concepts_added", json::Value(concepts_added));
  return json::Value(std::move(o));
}

// Drops tokens made only of ASCII digits, so "42" goes and "v2" stays; std::all_of is true on an
// empty string, so empty tokens are dropped as well.
void drop_numeric_tokens(std::vector<std::string>& tokens) {
  std::erase_if(tokens, [](const std::string& t) {
    return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

// Scans once; a term missing from the index counts as frequency 0 and so beats any indexed term.
// Example: sorted terms {alpha: 3 postings, beta: 1, gamma: 1} give ("beta", 1).
std::pair<std::string, std::uint64_t> rarest_term(std::span<const std::string> terms, const index::TermIndex& index) {
  std::size_t best = 0;
  std::uint64_t best_df = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const index::PostingList* p = index.find_term(terms[i]);
    const std::uint64_t df = p == nullptr ? 0 : p->size();
    // Strictly smaller only: among equal frequencies the first (smallest) term stays.
    if (i == 0 || df < best_df) {
      best = i;
      best_df = df;
    }
  }
  // Checked after the loop because best is still 0, and terms[0] does not exist for an empty span.
  if (terms.empty()) return {std::string(), 0};
  return {terms[best], best_df};
}

// The function node is "F_" plus the ATF id. Its label and text are tokenized, stopwords and
// numeric tokens removed, then sorted and deduplicated, so a tie in rarity goes to the
// alphabetically smallest term.
std::optional<Probe> build_probe(const graph::Graph& graph, const index::TermIndex& index, const ingest::Atf& atf) {
  std::optional<graph::NodeIndex> ni = graph.find("F_" + atf.id);
  if (!ni) return std::nullopt;
  const graph::GraphNode& node = graph.nodes[*ni];
  std::string probe_text;
  probe_text.reserve(node.label.size() + 1 + node.text.size());
  probe_text += node.label;
  probe_text += ' ';
  probe_text += node.text;
  std::vector<std::string> terms = text::filter_stopwords(text::tokenize(probe_text));
  drop_numeric_tokens(terms);
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  // All tokens were stopwords or numbers, so this ATF has no probe and adds nothing to `probes`.
  if (terms.empty()) return std::nullopt;
  auto [term, df] = rarest_term(terms, index);
  return Probe{atf.id, std::move(term), df};
}

// Runs the single probe term as a query capped at probe_k hits. It succeeds only when the
// function's own node id is among those hits; an unmatched query fails.
bool run_probe(const graph::Graph& graph, const index::TermIndex& index, const Probe& probe,
               const DensityPolicy& policy) {
  const query::QueryResult r =
      query::run_query(graph, index, probe.term, static_cast<std::size_t>(policy.probe_k), nullptr);
  if (!r.matched) return false;
  const std::string want = "F_" + probe.atf_id;
  return std::any_of(r.hits.begin(), r.hits.end(), [&](const query::Hit& h) { return h.id == want; });
}

DensityReport measure_density(const memory::Store& store, const DensityPolicy& policy) {
  const graph::Graph& g = store.graph();
  DensityReport rep;

  const std::vector<graph::NodeIndex> fn = graph::function_node_indices(g);
  const std::vector<std::size_t> degrees = graph::node_degrees(g, fn);
  rep.functions = fn.size();
  std::uint64_t degree_sum = 0;
  std::uint64_t below_policy = 0;
  for (std::size_t d : degrees) {
    degree_sum += d;
    if (d == 0) ++rep.isolated_functions;
    if (d < policy.min_links_per_function) ++below_policy;
  }
  // With no functions the minimum is reported as 0.
  rep.min_links_per_function = degrees.empty() ? 0 : *std::min_element(degrees.begin(), degrees.end());
  rep.mean_links_per_function =
      rep.functions == 0 ? 0.0 : static_cast<double>(degree_sum) / static_cast<double>(rep.functions);

  rep.nodes = g.nodes.size();
  rep.edges = g.edge_count;
  rep.blocks = g.blocks.size();
  for (const auto& n : g.nodes) {
    if (n.level == graph::NodeLevel::Concept) ++rep.concept_nodes;
  }
  std::uint64_t singletons = 0;
  for (const auto& b : g.blocks) {
    if (b.members.size() == 1) ++singletons;
  }
  rep.singleton_block_ratio =
      rep.blocks == 0 ? 0.0 : static_cast<double>(singletons) / static_cast<double>(rep.blocks);
  // Each edge touches two nodes, so the mean degree is 2E/N; for example, 15 edges over 10 nodes
  // give 3.0.
  rep.avg_degree = rep.nodes == 0 ? 0.0 : 2.0 * static_cast<double>(rep.edges) / static_cast<double>(rep.nodes);
  rep.vocabulary = store.index().vocab.size();

  // Probes of every ATF, in store order.
  const auto& atfs = store.atfs;
  // Each worker writes only its own slots, so after compaction the probes keep store order
  // whatever the scheduling.
  std::vector<std::optional<Probe>> built(atfs.size());
  parallel::parallel_for(atfs.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) built[i] = build_probe(g, store.index(), atfs[i]);
  });
  std::vector<Probe> probes;
  for (auto& p : built) {
    if (p) probes.push_back(std::move(*p));
  }
  built.clear();

  // A whole-number step: between max_probes and 2 * max_probes - 1 probes are sampled.
  const std::size_t n = probes.size();
  const std::uint64_t max_probes = std::max<std::uint64_t>(policy.max_probes, 1);
  // Example: with 1000 probes and max_probes 400 the step is 2, giving 500 candidates. With 300
  // probes the step is 0, raised to 1, so all 300 are candidates.
  std::size_t step = static_cast<std::size_t>(n / max_probes);
  if (step == 0) step = 1;
  std::vector<const Probe*> evaluated;
  for (std::size_t i = 0; i < n; i += step) {
    // A term found in more than probe_k ATFs cannot be expected within probe_k hits. For example,
    // with probe_k 5 a term of frequency 6 is skipped and is not counted in `probes`.
    if (probes[i].df <= policy.probe_k) evaluated.push_back(&probes[i]);
  }
  rep.probes = evaluated.size();

  // Uses char rather than bool, because std::vector<bool> packs bits and parallel writes to
  // neighbouring elements would then touch the same byte.
  std::vector<char> hit(evaluated.size(), 0);
  parallel::parallel_for(evaluated.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) hit[i] = run_probe(g, store.index(), *evaluated[i], policy) ? 1 : 0;
  });
  std::uint64_t hits = 0;
  for (std::size_t i = 0; i < evaluated.size(); ++i) {
    if (hit[i]) {
      ++hits;
    } else if (rep.probe_failures.size() < kMaxListedFailures) {
      rep.probe_failures.push_back(evaluated[i]->atf_id);
    }
  }
  // With no evaluated probes the recall is 1.0, so recall alone fails such a memory only when
  // min_probe_recall exceeds 1.
  rep.probe_recall = rep.probes == 0 ? 1.0 : static_cast<double>(hits) / static_cast<double>(rep.probes);

  if (rep.functions == 0) rep.violations.emplace_back("memory has no ATFs");
  if (rep.isolated_functions > policy.max_isolated_functions) {
    rep.violations.push_back(std::to_string(rep.isolated_functions) + " isolated ATFs (max " +
                             std::to_string(policy.max_isolated_functions) + ")");
  }
  // The functions guard stops an empty memory, whose minimum is 0, from adding this message beside
  // "memory has no ATFs". The count is every ATF below the bound: degrees {0, 1, 3} with a bound
  // of 2 give "2 ATFs have < 2 links".
  if (rep.functions != 0 && rep.min_links_per_function < policy.min_links_per_function) {
    rep.violations.push_back(std::to_string(below_policy) + " ATFs have < " +
                             std::to_string(policy.min_links_per_function) + " links");
  }
  if (rep.probe_recall < policy.min_probe_recall) {
    // For example, a recall of 0.9 against 0.95 gives "probe recall 0.900 < 0.950".
    rep.violations.push_back("probe recall " + fixed3(rep.probe_recall) + " < " + fixed3(policy.min_probe_recall));
  }
  // Passing means no check above added a violation.
  rep.passes = rep.violations.empty();
  return rep;
}

}  // namespace selvarin::density
