// A deliberately plain re-implementation of the staged query for differential tests: it keeps no
// index at all, re-tokenises every node per query, scans the whole vocabulary for fuzzy terms and
// sorts everything with std::stable_sort. Slow and obvious, so that the fast path can be checked
// against it on many random graphs and queries.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "text/text.h"

namespace selvarin::testing {

// One ranked result: the node id and its score divided by the first hit's score, so the first hit
// scores 1.0; in the hub stage every score is 0.0.
struct RefHit {
  std::string id;
  double score;
};

// stage names the fallback that produced the hits: exact, substring, stem, fuzzy or hub. coverage
// is the share of query tokens that stage could match. corrections holds (query term, vocabulary
// term, trigram similarity) triples and is filled only by the fuzzy stage.
struct RefResult {
  std::string stage;
  double coverage = 0.0;
  std::vector<RefHit> hits;
  std::vector<std::tuple<std::string, std::string, double>> corrections;
};

class ReferenceScorer {
 public:
  // Each label token adds 3 and each text token adds 1 to the node's bag. For example, label
  // "parse file" with text "file" gives parse→3 and file→4. The bag total becomes the node's BM25
  // document length, and every token joins the vocabulary.
  explicit ReferenceScorer(const graph::Graph& g) : g_(g) {
    bags_.resize(g.nodes.size());
    float total = 0.0f;
    for (std::size_t i = 0; i < g.nodes.size(); ++i) {
      for (const auto& t : text::filter_stopwords(text::tokenize(g.nodes[i].label))) bags_[i][t] += 3.0f;
      for (const auto& t : text::filter_stopwords(text::tokenize(g.nodes[i].text))) bags_[i][t] += 1.0f;
      float len = 0.0f;
      for (const auto& [t, w] : bags_[i]) {
        len += w;
        vocab_.insert(t);
      }
      dl_.push_back(len);
      total += len;
    }
    // An empty graph leaves the average at 0; add_bm25 clamps it before dividing.
    avgdl_ = g.nodes.empty() ? 0.0f : total / static_cast<float>(g.nodes.size());
  }

  // Stages run in a fixed order, and each later stage runs only when the earlier ones produced no
  // seeds. Substring matches are always computed first because they also boost exact-stage seeds.
  RefResult run(const std::string& q, std::size_t k) const {
    RefResult r;
    // A k of zero is treated as one.
    if (k == 0) k = 1;
    const std::vector<std::string> terms = text::filter_stopwords(text::tokenize(q));
    // Repeated query terms score only once, but coverage still counts them separately because
    // passes is sized by terms.
    std::vector<std::string> distinct;
    for (const auto& t : terms) {
      if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
    }
    std::map<std::size_t, float> seeds;
    // exact
    for (const auto& t : distinct) add_bm25(seeds, [&](std::size_t i) { return weight(bags_[i], t); }, 1.0f);
    // substring candidates
    std::vector<std::size_t> cands;
    // Counts UTF-8 code points by skipping continuation bytes (10xxxxxx). The substring stage
    // needs at least 3 characters, so "ab" never yields candidates.
    const std::string_view trimmed = text::trim_white_space(q);
    std::size_t cps = 0;
    for (char ch : trimmed) cps += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    if (!terms.empty() && cps >= 3) {
      // The whole trimmed query is lowercased as one needle and matched against each node's
      // lowercase name pair.
      const std::string needle = text::to_lower_full(trimmed);
      for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
        if (g_.lowercase_names[i].first.find(needle) != std::string::npos ||
            g_.lowercase_names[i].second.find(needle) != std::string::npos) {
          cands.push_back(i);
        }
      }
    }
    std::vector<int> passes(terms.size(), 0);
    if (!seeds.empty()) {
      r.stage = "exact";
      float top = 0.0f;
      for (const auto& [n, s] : seeds) top = std::max(top, s);
      // Each substring candidate gets a quarter of the best exact score; a top of 2.0 adds 0.5.
      // Candidates that had no exact score are inserted with just this boost.
      for (std::size_t c : cands) seeds[c] += 0.25f * top;
      // In the exact stage a term passes if it occurs anywhere in the vocabulary.
      for (std::size_t i = 0; i < terms.size(); ++i) passes[i] = vocab_.count(terms[i]) > 0;
    } else if (!cands.empty()) {
      r.stage = "substring";
      // Substring hits have no term weights, so they all tie at 1.0 and the sort tie-breaks order
      // them.
      for (std::size_t c : cands) seeds[c] = 1.0f;
      for (std::size_t i = 0; i < terms.size(); ++i) {
        for (std::size_t c : cands) {
          if (g_.lowercase_names[c].first.find(terms[i]) != std::string::npos ||
              g_.lowercase_names[c].second.find(terms[i]) != std::string::npos) {
            passes[i] = 1;
          }
        }
      }
    } else {
      for (const auto& t : distinct) {
        const std::string st = text::stem(t);
        add_bm25(seeds, [&](std::size_t i) { return stem_weight(i, st); }, 1.0f);
      }
      if (!seeds.empty()) {
        r.stage = "stem";
        for (std::size_t i = 0; i < terms.size(); ++i) {
          const std::string st = text::stem(terms[i]);
          // A term passes if any node holds a token with the same stem.
          for (std::size_t n = 0; n < g_.nodes.size(); ++n) passes[i] |= stem_weight(n, st) > 0.0f;
        }
      } else {
        for (const auto& t : distinct) {
          for (const auto& [u, s] : fuzzy_candidates(t)) {
            // BM25 is run on the corrected term with its idf scaled by similarity, so a
            // 0.5-similar correction contributes half the weight.
            add_bm25(seeds, [&](std::size_t i) { return weight(bags_[i], u); }, static_cast<float>(s));
            r.corrections.emplace_back(t, u, s);
          }
        }
        if (!seeds.empty()) {
          r.stage = "fuzzy";
          for (std::size_t i = 0; i < terms.size(); ++i) {
            // A term passes if it produced at least one correction.
            for (const auto& c : r.corrections) passes[i] |= std::get<0>(c) == terms[i];
          }
        } else {
          r.stage = "hub";
          r.corrections.clear();
          // Hub seeds all score 0, so their order comes entirely from the sort tie-breaks.
          for (std::size_t n : hubs(k)) seeds[n] = 0.0f;
        }
      }
    }
    // Function nodes keep their score. Every other node spreads half its score over its Function
    // neighbours, divided by the square root of their count; 4.0 with four neighbours gives each
    // 1.0. Nodes without Function neighbours drop out, and if nothing lifts, the unlifted seeds
    // remain.
    if (r.stage != "hub") {
      std::size_t found = 0;
      for (int p : passes) found += static_cast<std::size_t>(p);
      // Every non-hub stage needs at least one term, so terms is never empty here.
      r.coverage = static_cast<double>(found) / static_cast<double>(terms.size());
      std::map<std::size_t, float> lifted;
      for (const auto& [n, s] : seeds) {
        if (g_.nodes[n].level == graph::NodeLevel::Function) {
          lifted[n] += s;
          continue;
        }
        std::vector<std::size_t> fn;
        for (std::size_t nb : g_.adjacency[n]) {
          if (g_.nodes[nb].level == graph::NodeLevel::Function) fn.push_back(nb);
        }
        for (std::size_t f : fn) lifted[f] += (s * 0.5f) / std::sqrt(static_cast<float>(fn.size()));
      }
      if (!lifted.empty()) seeds = lifted;
    }
    std::vector<std::pair<std::size_t, float>> ranking(seeds.begin(), seeds.end());
    // Order is score descending, then level priority, then degree descending, then id ascending.
    std::stable_sort(ranking.begin(), ranking.end(), [&](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      if (prio(a.first) != prio(b.first)) return prio(a.first) < prio(b.first);
      if (deg(a.first) != deg(b.first)) return deg(a.first) > deg(b.first);
      return g_.nodes[a.first].id < g_.nodes[b.first].id;
    });
    if (ranking.size() > k) ranking.resize(k);
    // The 1e-9 floor keeps all-zero scores from dividing by zero.
    const float top = ranking.empty() ? 1.0f : std::max(ranking.front().second, 1e-9f);
    for (const auto& [n, s] : ranking) {
      r.hits.push_back({g_.nodes[n].id, r.stage == "hub" ? 0.0 : static_cast<double>(s / top)});
    }
    return r;
  }

 private:
  // Returns the raw bag weight, or 0 when the term is absent.
  static float weight(const std::map<std::string, float>& bag, const std::string& t) {
    auto it = bag.find(t);
    return it == bag.end() ? 0.0f : it->second;
  }
  // Sums the weights of all tokens whose stem equals st, re-stemming every token on each call.
  float stem_weight(std::size_t node, const std::string& st) const {
    float w = 0.0f;
    for (const auto& [t, tw] : bags_[node]) {
      if (text::stem(t) == st) w += tw;
    }
    return w;
  }
  template <class TfOf>
  void add_bm25(std::map<std::size_t, float>& scores, TfOf tf_of, float sim) const {
    std::vector<std::pair<std::size_t, float>> posts;
    for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
      const float tf = tf_of(i);
      if (tf > 0.0f) posts.emplace_back(i, tf);
    }
    if (posts.empty()) return;
    const float n = static_cast<float>(g_.nodes.size());
    const float df = static_cast<float>(posts.size());
    const float w = std::log(((n - df) + 0.5f) / (df + 0.5f) + 1.0f) * sim;
    const float a = std::max(avgdl_, 1e-6f);
    for (const auto& [i, tf] : posts) scores[i] += ((w * tf) * 2.2f) / (((dl_[i] * 0.75f) / a + 0.25f) * 1.2f + tf);
  }
  // Scores each vocabulary word by Jaccard similarity of distinct trigram sets. For example, 3
  // shared grams out of 4 and 5 distinct gives 3/6 = 0.5. Words at or above 0.4 are kept, and the
  // best 3 are returned, with ties in lexicographic vocabulary order.
  std::vector<std::pair<std::string, double>> fuzzy_candidates(const std::string& t) const {
    const auto qv = text::char_trigrams(t);
    const std::set<std::string> q(qv.begin(), qv.end());
    std::vector<std::pair<std::string, double>> out;
    for (const auto& v : vocab_) {
      const auto vv = text::char_trigrams(v);
      const std::set<std::string> vs(vv.begin(), vv.end());
      std::size_t common = 0;
      for (const auto& gram : q) common += vs.count(gram);
      if (common == 0) continue;
      const double s = static_cast<double>(common) / static_cast<double>(q.size() + vs.size() - common);
      if (s >= 0.4) out.emplace_back(v, s);
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    if (out.size() > 3) out.resize(3);
    return out;
  }
  // Uses Function nodes, or all nodes if there are none, ranked by degree descending and then id.
  std::vector<std::size_t> hubs(std::size_t k) const {
    std::vector<std::size_t> c;
    for (std::size_t i = 0; i < g_.nodes.size(); ++i) {
      if (g_.nodes[i].level == graph::NodeLevel::Function) c.push_back(i);
    }
    if (c.empty()) {
      for (std::size_t i = 0; i < g_.nodes.size(); ++i) c.push_back(i);
    }
    std::stable_sort(c.begin(), c.end(), [&](std::size_t a, std::size_t b) {
      if (deg(a) != deg(b)) return deg(a) > deg(b);
      return g_.nodes[a].id < g_.nodes[b].id;
    });
    if (c.size() > k) c.resize(k);
    return c;
  }
  // A lower value sorts earlier; a level not listed sorts last with 9.
  int prio(std::size_t n) const {
    switch (g_.nodes[n].level) {
      case graph::NodeLevel::Function: return 0;
      case graph::NodeLevel::Data: return 1;
      case graph::NodeLevel::Concept: return 2;
      case graph::NodeLevel::Event: return 3;
      case graph::NodeLevel::Access: return 4;
    }
    return 9;
  }
  std::size_t deg(std::size_t n) const { return g_.adjacency[n].size(); }

  const graph::Graph& g_;
  // Bags are indexed by node position and run parallel to dl_.
  std::vector<std::map<std::string, float>> bags_;
  std::vector<float> dl_;
  std::set<std::string> vocab_;
  float avgdl_ = 0.0f;
};

}  // namespace selvarin::testing
