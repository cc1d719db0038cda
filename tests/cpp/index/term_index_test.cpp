#include "index/term_index.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "graph_fixture.h"
#include "text/text.h"

namespace selvarin::index {
namespace {

using testing::make_graph;
using testing::NodeSpec;

using Entries = std::vector<std::pair<std::uint32_t, float>>;

}  // namespace

void PrintTo(const Correction& c, std::ostream* os) {
  *os << "(" << c.query_term << ", " << c.vocab_term << ", " << c.similarity << ")";
}
void PrintTo(const FuzzyCandidate& c, std::ostream* os) { *os << "(" << c.term << ", " << c.similarity << ")"; }

namespace {

// BM25 of one posting written out independently in float, in the order the index promises.
float ref_bm25(float n_docs, float df, float dl, float avgdl, float tf, float sim = 1.0f) {
  const float idf = std::log(((n_docs - df) + 0.5f) / (df + 0.5f) + 1.0f);
  const float a = std::max(avgdl, 1e-6f);
  const float den = ((dl * 0.75f) / a + 0.25f) * 1.2f + tf;
  return ((idf * sim) * tf * 2.2f) / den;
}

// The textbook formula in double precision, to catch a wrong constant shared by both float forms.
double textbook_bm25(double n, double df, double dl, double avgdl, double tf) {
  const double idf = std::log((n - df + 0.5) / (df + 0.5) + 1.0);
  return idf * tf * (1.2 + 1.0) / (tf + 1.2 * (1.0 - 0.75 + 0.75 * dl / avgdl));
}

graph::Graph sample_graph() {
  return make_graph({
      {"F_parse", "Parse parse", "parse input"},
      {"F_load", "load config", "reads the config file from disk"},
      {"D_config", "config", ""},
      {"F_save", "save config", "writes configs and books to disk"},
      {"K_book", "book", "a book about parsing"},
  });
}

TEST(TermIndexBuild, EmptyGraph) {
  const graph::Graph g;
  const TermIndex idx = TermIndex::build(g);
  EXPECT_EQ(idx.n_docs, 0u);
  EXPECT_EQ(idx.avgdl, 0.0f);
  EXPECT_TRUE(idx.doc_len.empty());
  EXPECT_TRUE(idx.vocab.empty());
  EXPECT_TRUE(idx.terms.empty());
  EXPECT_TRUE(idx.stems.empty());
  EXPECT_TRUE(idx.grams.empty());
  const std::vector<std::string> q = {"parse", "input"};
  EXPECT_TRUE(idx.score_exact(q).empty());
  EXPECT_TRUE(idx.score_stems(q).empty());
  std::vector<Correction> corr;
  EXPECT_TRUE(idx.score_fuzzy(q, 0.4, corr).empty());
  EXPECT_TRUE(corr.empty());
  EXPECT_TRUE(idx.expand_fuzzy("parse", 3, 0.0).empty());
  EXPECT_TRUE(hub_nodes(g, 5).empty());
}

TEST(TermIndexBuild, LabelWeighsThreeTextOne) {
  const TermIndex idx = TermIndex::build(sample_graph());
  ASSERT_NE(idx.find_term("parse"), nullptr);
  EXPECT_EQ(idx.find_term("parse")->front(), (Posting{0, 7.0f}));
  EXPECT_EQ(*idx.find_term("input"), (PostingList{{0, 1.0f}}));
  EXPECT_EQ(idx.doc_len[0], 8.0f);
  // Stop words and one-letter tokens never reach the index.
  for (const char* dropped : {"the", "from", "and", "a", "to", "about"}) {
    EXPECT_EQ(idx.find_term(dropped), nullptr) << dropped;
  }
  // "config" is in labels of nodes 1, 2, 3 and "configs" only in a text.
  EXPECT_EQ(*idx.find_term("config"), (PostingList{{1, 4.0f}, {2, 3.0f}, {3, 3.0f}}));
  // The stem bag sums the weights of a node's terms sharing a stem: node 3 has config (3) + configs (1).
  EXPECT_EQ(*idx.find_stem(text::stem("config")), (PostingList{{1, 4.0f}, {2, 3.0f}, {3, 4.0f}}));
  EXPECT_EQ(idx.n_docs, 5u);
}

TEST(TermIndexBuild, NodeWithoutTokens) {
  const TermIndex idx = TermIndex::build(make_graph({{"F_a", "the", "of a"}, {"F_b", "alpha", ""}}));
  EXPECT_EQ(idx.doc_len, (std::vector<float>{0.0f, 3.0f}));
  EXPECT_EQ(idx.avgdl, 1.5f);
  EXPECT_EQ(idx.vocab, (std::vector<std::string>{"alpha"}));
}

// Structural promises of a built index, checked on a graph with shared, repeated and non-ASCII terms.
TEST(TermIndexBuild, Invariants) {
  std::vector<NodeSpec> nodes;
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "über", "straße", "日本語",
                                          "parsing", "parses", "parser", "cache", "caches", "zeta9"};
  for (std::size_t i = 0; i < 60; ++i) {
    std::string label = words[i % words.size()] + " " + words[(i * 7) % words.size()];
    std::string body;
    for (std::size_t j = 0; j < i % 5; ++j) body += words[(i + j * 3) % words.size()] + " ";
    nodes.push_back({"F_n" + std::to_string(i), label, body});
  }
  const graph::Graph g = make_graph(nodes);
  const TermIndex idx = TermIndex::build(g);

  EXPECT_TRUE(std::is_sorted(idx.vocab.begin(), idx.vocab.end()));
  EXPECT_EQ(std::adjacent_find(idx.vocab.begin(), idx.vocab.end()), idx.vocab.end());
  ASSERT_EQ(idx.vocab.size(), idx.terms.size());
  std::vector<float> from_terms(g.nodes.size(), 0.0f), from_stems(g.nodes.size(), 0.0f);
  for (const std::string& t : idx.vocab) {
    const PostingList* pl = idx.find_term(t);
    ASSERT_NE(pl, nullptr) << t;
    for (std::size_t i = 0; i < pl->size(); ++i) {
      if (i > 0) {
        EXPECT_LT((*pl)[i - 1].node, (*pl)[i].node) << t;
      }
      EXPECT_GE((*pl)[i].weight, 1.0f);
      from_terms[(*pl)[i].node] += (*pl)[i].weight;
    }
  }
  for (const auto& [s, pl] : idx.stems) {
    for (std::size_t i = 0; i < pl.size(); ++i) {
      if (i > 0) {
        EXPECT_LT(pl[i - 1].node, pl[i].node) << s;
      }
      from_stems[pl[i].node] += pl[i].weight;
    }
  }
  EXPECT_EQ(from_terms, idx.doc_len);
  EXPECT_EQ(from_stems, idx.doc_len);

  std::map<std::string, std::vector<std::uint32_t>> expect_grams;
  ASSERT_EQ(idx.vocab_gram_count.size(), idx.vocab.size());
  for (std::uint32_t v = 0; v < idx.vocab.size(); ++v) {
    const std::vector<std::string> set = text::char_trigrams(idx.vocab[v]);
    EXPECT_EQ(idx.vocab_gram_count[v], set.size()) << idx.vocab[v];
    for (const std::string& gram : set) expect_grams[gram].push_back(v);
  }
  ASSERT_EQ(expect_grams.size(), idx.grams.size());
  for (const auto& [gram, list] : expect_grams) {
    auto it = idx.grams.find(gram);
    ASSERT_NE(it, idx.grams.end()) << gram;
    EXPECT_EQ(it->second, list) << gram;
  }

  // The same index whatever the number of worker threads.
  TermIndex serial;
  tbb::task_arena one(1);
  one.execute([&] { serial = TermIndex::build(g); });
  EXPECT_EQ(serial.vocab, idx.vocab);
  EXPECT_EQ(serial.doc_len, idx.doc_len);
  EXPECT_EQ(serial.avgdl, idx.avgdl);
  for (const auto& [t, pl] : idx.terms) EXPECT_EQ(*serial.find_term(t), pl) << t;
  for (const auto& [s, pl] : idx.stems) EXPECT_EQ(*serial.find_stem(s), pl) << s;
  EXPECT_EQ(serial.name_gram_keys, idx.name_gram_keys);
  EXPECT_EQ(serial.name_gram_offsets, idx.name_gram_offsets);
  EXPECT_EQ(serial.name_gram_nodes, idx.name_gram_nodes);
  EXPECT_EQ(serial.hub_order, idx.hub_order);
}

// Names longer than 64 KiB collect their byte trigrams through a bitmap instead of a list; the
// table must be the one the plain definition gives, and a long needle must still find its node.
TEST(TermIndexBuild, NameTrigramsOfLongNames) {
  std::string long_label;
  for (int i = 0; i < 9000; ++i) long_label += "Blob" + std::to_string(i % 97) + " ";
  const graph::Graph g = make_graph({{"F_small", "parse input", ""}, {"F_long", long_label, ""}, {"F_x", "xyz", ""}});
  const TermIndex idx = TermIndex::build(g);
  std::map<std::uint32_t, std::vector<std::uint32_t>> want;  // key -> ascending nodes
  for (std::uint32_t i = 0; i < g.lowercase_names.size(); ++i) {
    std::set<std::uint32_t> keys;
    for (const std::string& name : {g.lowercase_names[i].first, g.lowercase_names[i].second}) {
      for (std::size_t b = 0; b + 3 <= name.size(); ++b) {
        keys.insert((static_cast<std::uint32_t>(static_cast<unsigned char>(name[b])) << 16) |
                    (static_cast<std::uint32_t>(static_cast<unsigned char>(name[b + 1])) << 8) |
                    static_cast<std::uint32_t>(static_cast<unsigned char>(name[b + 2])));
      }
    }
    for (std::uint32_t k : keys) want[k].push_back(i);
  }
  ASSERT_EQ(idx.name_gram_keys.size(), want.size());
  std::size_t k = 0;
  for (const auto& [key, nodes] : want) {
    ASSERT_EQ(idx.name_gram_keys[k], key);
    const std::vector<std::uint32_t> got(idx.name_gram_nodes.begin() + static_cast<std::ptrdiff_t>(idx.name_gram_offsets[k]),
                                         idx.name_gram_nodes.begin() + static_cast<std::ptrdiff_t>(idx.name_gram_offsets[k + 1]));
    EXPECT_EQ(got, nodes) << key;
    ++k;
  }
  const std::string needle = text::to_lower_full(long_label.substr(0, 70000));
  EXPECT_EQ(idx.match_names(g, needle), (std::vector<NodeIndex>{*g.find("F_long")}));
}

// ---- BM25 -------------------------------------------------------------------------------------

TEST(Bm25, ScoresMatchTheFormula) {
  struct Row {
    std::vector<NodeSpec> nodes;
    std::vector<std::string> query;
  };
  const std::vector<Row> rows = {
      {{{"F_a", "parse", ""}, {"F_b", "load", ""}}, {"parse"}},
      {{{"F_a", "parse", "parse parse"}, {"F_b", "parse load", "long text here with words"}}, {"parse"}},
      // df = N: the idf is still positive.
      {{{"F_a", "cache", ""}, {"F_b", "cache", "cache"}, {"F_c", "cache hit", ""}}, {"cache"}},
      // Several terms; node b is reached by both and sums them in term order.
      {{{"F_a", "read file", ""}, {"F_b", "read", "file file stream"}, {"F_c", "stream", ""}},
       {"stream", "file", "read"}},
      // Repeated and unknown query terms.
      {{{"F_a", "alpha beta", ""}, {"F_b", "beta", "gamma"}}, {"beta", "nope", "beta", "alpha"}},
  };
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const graph::Graph g = make_graph(rows[r].nodes);
    const TermIndex idx = TermIndex::build(g);
    std::map<std::uint32_t, float> expect;
    std::map<std::uint32_t, double> textbook;
    std::vector<std::string> seen;
    for (const std::string& t : rows[r].query) {
      if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      const PostingList* pl = idx.find_term(t);
      if (pl == nullptr) continue;
      for (const Posting& p : *pl) {
        expect[p.node] += ref_bm25(static_cast<float>(idx.n_docs), static_cast<float>(pl->size()),
                                   idx.doc_len[p.node], idx.avgdl, p.weight);
        textbook[p.node] += textbook_bm25(static_cast<double>(idx.n_docs), static_cast<double>(pl->size()),
                                          idx.doc_len[p.node], idx.avgdl, p.weight);
      }
    }
    const Entries got = idx.score_exact(rows[r].query).entries_ascending();
    ASSERT_EQ(got.size(), expect.size()) << "row " << r;
    for (const auto& [node, score] : got) {
      EXPECT_EQ(score, expect[node]) << "row " << r << " node " << node;
      EXPECT_NEAR(score, textbook[node], 1e-5 * textbook[node]) << "row " << r << " node " << node;
      EXPECT_GT(score, 0.0f);
    }
  }
}

TEST(Bm25, IdfWhenEveryDocumentHasTheTerm) {
  const TermIndex idx = TermIndex::build(make_graph({{"F_a", "cache", ""}, {"F_b", "cache", ""}}));
  // Two equal documents of length 3: den = (0.75 + 0.25) * 1.2 + 3.
  const float idf = std::log(0.5f / 2.5f + 1.0f);
  const float expect = (idf * 3.0f * 2.2f) / (1.2f + 3.0f);
  const Entries got = idx.score_exact(std::vector<std::string>{"cache"}).entries_ascending();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, expect);
  EXPECT_GT(got[0].second, 0.0f);
}

TEST(Bm25, AccumulateIntoExistingMapAndEmptyList) {
  const TermIndex idx = TermIndex::build(make_graph({{"F_a", "alpha", ""}, {"F_b", "beta", ""}}));
  ScoreMap m(2);
  bm25_accumulate(idx, PostingList{}, m);
  EXPECT_TRUE(m.empty());
  m.add(0, 1.0f);
  bm25_accumulate(idx, *idx.find_term("alpha"), m);
  const float one = ref_bm25(2.0f, 1.0f, 3.0f, 3.0f, 3.0f);
  EXPECT_EQ(m.get(0), 1.0f + one);
}

TEST(Bm25, QueryTermsAreDeduplicatedButStemsAreNot) {
  const TermIndex idx = TermIndex::build(sample_graph());
  const std::vector<std::string> once = {"config"};
  const std::vector<std::string> twice = {"config", "config"};
  EXPECT_EQ(idx.score_exact(twice).entries_ascending(), idx.score_exact(once).entries_ascending());
  EXPECT_TRUE(idx.score_exact(std::vector<std::string>{"zzz", "qqq"}).empty());

  // "book" and "books" are distinct query terms with one stem: the stem's BM25 is added twice.
  const Entries single = idx.score_stems(std::vector<std::string>{"book"}).entries_ascending();
  const Entries both = idx.score_stems(std::vector<std::string>{"books", "book"}).entries_ascending();
  ASSERT_FALSE(single.empty());
  ASSERT_EQ(single.size(), both.size());
  for (std::size_t i = 0; i < single.size(); ++i) EXPECT_EQ(both[i].second, single[i].second + single[i].second);
}

TEST(DistinctTerms, FirstOccurrenceOrder) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(std::string(1, 't').append(std::to_string(i % 7)));
  const std::vector<std::string_view> expect = {"t0", "t1", "t2", "t3", "t4", "t5", "t6"};
  EXPECT_EQ(distinct_terms(many), expect);
  EXPECT_EQ(distinct_terms(std::vector<std::string>{"b", "a", "b", "c", "a"}),
            (std::vector<std::string_view>{"b", "a", "c"}));
}

TEST(ScoreMapTest, ReuseAndOrder) {
  ScoreMap m(100);
  for (std::uint32_t n : {70u, 3u, 50u}) m.add(n, 1.0f);
  m.add(3, 0.5f);
  EXPECT_EQ(m.nodes(), (std::vector<std::uint32_t>{70, 3, 50}));  // first-touch order
  EXPECT_EQ(m.nodes_ascending(), (std::vector<std::uint32_t>{3, 50, 70}));
  EXPECT_EQ(m.get(3), 1.5f);
  EXPECT_EQ(m.get(4), 0.0f);
  m.clear();
  EXPECT_TRUE(m.empty());
  m.add(3, 2.0f);  // a cleared entry starts again from zero
  EXPECT_EQ(m.get(3), 2.0f);
  EXPECT_FALSE(m.contains(50));
  // Many entries: read back in node order from the flags.
  for (std::uint32_t n = 99; n >= 10; --n) m.add(n, 1.0f);
  const std::vector<std::uint32_t>& asc = m.nodes_ascending();
  EXPECT_TRUE(std::is_sorted(asc.begin(), asc.end()));
  EXPECT_EQ(asc.size(), 91u);

  // Scoring into a reused map gives the same as a fresh one.
  const TermIndex idx = TermIndex::build(sample_graph());
  ScoreMap reused;
  idx.score_exact(std::vector<std::string>{"config", "disk"}, reused);
  idx.score_exact(std::vector<std::string>{"parse"}, reused);
  EXPECT_EQ(reused.entries_ascending(), idx.score_exact(std::vector<std::string>{"parse"}).entries_ascending());
}

// ---- Fuzzy ------------------------------------------------------------------------------------

TEST(Fuzzy, Expansion) {
  const TermIndex idx = TermIndex::build(make_graph({
      {"F_a", "graph search", ""},
      {"F_b", "aaa aaaa", ""},
      {"F_c", "xylophone", ""},
      {"F_d", "graphs", ""},
  }));
  struct Row {
    std::string term;
    std::size_t max;
    double threshold;
    std::vector<FuzzyCandidate> expect;
  };
  const std::vector<Row> rows = {
      // 4 shared of 7 distinct trigrams; "graphs" finds itself first.
      {"graphs", 3, 0.4, {{"graphs", 1.0}, {"graph", 4.0 / 7.0}}},
      {"graph", 3, 0.4, {{"graph", 1.0}, {"graphs", 4.0 / 7.0}}},
      // A similarity equal to the threshold stays.
      {"graphs", 3, 4.0 / 7.0, {{"graphs", 1.0}, {"graph", 4.0 / 7.0}}},
      {"graphs", 1, 0.4, {{"graphs", 1.0}}},
      // 3 of 8: below 0.4.
      {"serch", 3, 0.4, {}},
      {"serch", 3, 0.375, {{"search", 0.375}}},
      // Same trigram set: both 1.0, byte order breaks the tie.
      {"aaaaa", 3, 0.4, {{"aaa", 1.0}, {"aaaa", 1.0}}},
      {"qqqq", 3, 0.0, {}},
      // A one-character term has the single gram "#x#", which "xylophone" does not have.
      {"x", 3, 0.0, {}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(idx.expand_fuzzy(row.term, row.max, row.threshold), row.expect) << row.term << " " << row.threshold;
  }
  const TermIndex one = TermIndex::build(make_graph({{"F_a", "7 x7", ""}}));
  // "7" is kept by the stop-word filter; its gram "#7#" is shared with nothing else.
  EXPECT_EQ(one.expand_fuzzy("7", 3, 0.0), (std::vector<FuzzyCandidate>{{"7", 1.0}}));
}

TEST(Fuzzy, ScoringWeightsBm25BySimilarity) {
  const TermIndex idx = TermIndex::build(make_graph({
      {"F_a", "graph", "graph layout"},
      {"F_b", "search", ""},
      {"F_c", "graphs", "draw"},
  }));
  std::vector<Correction> corr;
  const std::vector<std::string> q = {"grapx", "graph", "grapx", "zzzz"};
  const Entries got = idx.score_fuzzy(q, 0.4, corr).entries_ascending();
  // "grapx" shares 3 of 7 trigrams with "graph" and 3 of 8 with "graphs" (too few); "graph" is
  // its own first candidate, then "graphs" (4 of 7).
  const double s3 = 3.0 / 7.0;
  const double s4 = 4.0 / 7.0;
  EXPECT_EQ(corr, (std::vector<Correction>{{"grapx", "graph", s3}, {"graph", "graph", 1.0}, {"graph", "graphs", s4}}));
  const float n = 3.0f;
  const float a = idx.avgdl;
  const float score_a = ref_bm25(n, 1.0f, idx.doc_len[0], a, 4.0f, static_cast<float>(s3)) +
                        ref_bm25(n, 1.0f, idx.doc_len[0], a, 4.0f, 1.0f);
  const float score_c = ref_bm25(n, 1.0f, idx.doc_len[2], a, 3.0f, static_cast<float>(s4));
  EXPECT_EQ(got, (Entries{{0, score_a}, {2, score_c}}));

  // Corrections are emptied for a new call.
  EXPECT_TRUE(idx.score_fuzzy(std::vector<std::string>{"zzzz"}, 0.4, corr).empty());
  EXPECT_TRUE(corr.empty());
}

// ---- Hubs -------------------------------------------------------------------------------------

TEST(Hubs, FunctionNodesByDegreeThenId) {
  // F_b and F_c have degree 2, F_a 1, F_d 0; the data node D_x has degree 3 but is not a function.
  const graph::Graph g = make_graph(
      {{"F_c", "c", ""}, {"F_b", "b", ""}, {"F_a", "a", ""}, {"D_x", "x", ""}, {"F_d", "d", ""}},
      {{0, 3}, {1, 3}, {2, 3}, {0, 1}});
  struct Row {
    std::size_t k;
    std::vector<NodeIndex> expect;
  };
  for (const Row& row : std::vector<Row>{{0, {}}, {1, {1}}, {3, {1, 0, 2}}, {10, {1, 0, 2, 4}}}) {
    EXPECT_EQ(hub_nodes(g, row.k), row.expect) << "k " << row.k;
  }
}

TEST(Hubs, AllNodesWithoutFunctions) {
  const graph::Graph g =
      make_graph({{"D_b", "b", ""}, {"K_a", "a", ""}, {"E_c", "c", ""}, {"A_d", "d", ""}}, {{0, 2}, {1, 3}});
  EXPECT_EQ(hub_nodes(g, 4), (std::vector<NodeIndex>{3, 0, 2, 1}));  // all degree 1: by id
}

}  // namespace
}  // namespace selvarin::index
