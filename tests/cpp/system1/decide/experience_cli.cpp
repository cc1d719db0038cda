// Reads vector sets as JSON from stdin and prints their votes and evaluations as JSON, so the Python
// tests can compare them with a plain reference.
//
// Input: [{"vectors": [[...], ...], "labels": [...], "n": N,
//          "queries": [{"query": [...], "k": K, "temperature": T, "excluded": I or null}]}, ...]
// Output, per set: {"trust", "count_vote_accuracy" (k 8), "grid": [accuracy, k, temperature],
//                   "queries": [{"soft": [...], "neighbors": M, "counts": [...]}]}
#include <iostream>
#include <iterator>
#include <string>

#include "json/reader.h"
#include "json/writer.h"
#include "system1/decide/experience.h"

using namespace selvarin;

static std::vector<float> floats(const json::Value& v) {
  std::vector<float> out;
  for (const json::Value& x : v.as_array()) out.push_back(static_cast<float>(x.as_f64()));
  return out;
}

int main() {
  // Reads all of stdin into one string before parsing, so the input must be a single complete JSON
  // document.
  const std::string text{std::istreambuf_iterator<char>(std::cin), {}};
  auto parsed = json::parse(text);
  // On a parse failure the error goes to stderr, the exit code is 2 and nothing is written to
  // stdout.
  if (!parsed) {
    std::cerr << parsed.error().display() << "\n";
    return 2;
  }
  json::Array results;
  for (const json::Value& set : parsed->as_array()) {
    std::vector<decide::MemoryEntry> entries;
    const json::Array& vectors = set.get("vectors")->as_array();
    const json::Array& labels = set.get("labels")->as_array();
    // Labels are indexed by the vector's position, so "labels" needs at least as many elements as
    // "vectors".
    for (std::size_t i = 0; i < vectors.size(); ++i) {
      entries.push_back({floats(vectors[i]), labels[i].as_u64()});
    }
    // One memory is built per set, and every measure and query of that set runs against it.
    const decide::ExperienceMemory memory(std::move(entries));
    const std::size_t n = set.get("n")->as_u64();
    json::Object out;
    out.push_unique("trust", json::Value(memory.trust(n)));
    out.push_unique("count_vote_accuracy", json::Value(memory.count_vote_accuracy(n, 8)));
    // The grid choice is written as a positional array rather than an object, so readers must keep
    // its order.
    const decide::GridChoice g = memory.select_k_temperature(n);
    json::Array grid;
    grid.emplace_back(g.accuracy);
    grid.emplace_back(g.k);
    grid.emplace_back(g.temperature);
    out.push_unique("grid", json::Value(std::move(grid)));
    json::Array answers;
    // "queries" may be absent, which still yields an empty "queries" array in the output.
    if (const json::Value* queries = set.get("queries")) {
      for (const json::Value& q : queries->as_array()) {
        const std::vector<float> query = floats(*q.get("query"));
        const std::size_t k = q.get("k")->as_u64();
        std::optional<std::size_t> excluded;
        // A missing or null "excluded" leaves the optional empty, so no entry is left out of the
        // count vote.
        if (const json::Value* e = q.get("excluded"); e && !e->is_null()) excluded = e->as_u64();
        json::Object a;
        json::Array soft;
        // For an empty memory the answer has an empty "soft" array and no "neighbors" key at all.
        if (!memory.empty()) {
          const decide::SoftVotes sv = memory.soft_votes(query, n, k, q.get("temperature")->as_f64());
          for (double v : sv.votes) soft.push_back(json::Value(v));
          a.push_unique("neighbors", json::Value(sv.neighbors));
        }
        a.push_unique("soft", json::Value(std::move(soft)));
        json::Array counts;
        // Only the count vote receives "excluded"; the query's temperature affects only the soft
        // votes.
        for (std::uint64_t c : memory.count_votes(query, n, k, excluded)) counts.push_back(json::Value(c));
        a.push_unique("counts", json::Value(std::move(counts)));
        answers.push_back(json::Value(std::move(a)));
      }
    }
    out.push_unique("queries", json::Value(std::move(answers)));
    results.push_back(json::Value(std::move(out)));
  }
  std::cout << json::to_string(json::Value(std::move(results))) << "\n";
  return 0;
}
