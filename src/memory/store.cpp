// Store: merging ingested batches into the primary records, and rebuilding what derives from them.
//
// A batch is parsed document by document on the thread pool, then merged on the calling thread in
// one pass per list: a hash map from ATF id to the last document of the batch defining it decides
// which held records are purged and which parsed records survive ("the last definition wins").
// Every decision is taken before any record is moved, so no lookup ever reads a moved-from id.
// The rebuild replaces graph and term index whole, then refreshes the dense vectors, re-embedding
// only function nodes whose text hash changed (one batched embedder call per refresh).
#include "memory/store.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

#include "core/parallel.h"
#include "core/string_hash.h"
#include "json/value.h"

namespace selvarin::memory {

// Installing a completed store is a move that cannot fail.
static_assert(std::is_nothrow_move_assignable_v<Store>);

json::Value IngestReport::to_json() const {
  json::Object o;
  o.reserve(5);
  o.push_unique("atfs_added", json::Value(atfs_added));
  o.push_unique("atfs_total", json::Value(atfs_total));
  o.push_unique("nodes", json::Value(nodes));
  o.push_unique("edges", json::Value(edges));
  o.push_unique("blocks", json::Value(blocks));
  return json::Value(std::move(o));
}

// ---- timing lines ----------------------------------------------------------------------------

bool timing_enabled() noexcept { return std::getenv("SELVARIN_TIMING") != nullptr; }

std::string format_duration(std::chrono::nanoseconds d) {
  const std::uint64_t ns = d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count());
  std::uint64_t per_unit = 1;
  int digits = 0;
  const char* unit = "ns";
  if (ns >= 1'000'000'000ULL) {
    per_unit = 1'000'000'000ULL, digits = 9, unit = "s";
  } else if (ns >= 1'000'000ULL) {
    per_unit = 1'000'000ULL, digits = 6, unit = "ms";
  } else if (ns >= 1'000ULL) {
    per_unit = 1'000ULL, digits = 3, unit = "\xC2\xB5s";
  }
  std::string out = std::to_string(ns / per_unit);
  std::uint64_t rest = ns % per_unit;
  if (rest != 0) {
    std::string frac(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i) {
      frac[static_cast<std::size_t>(i)] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += unit;
  return out;
}

void write_timing_line(std::string_view line) noexcept {
  try {
    std::string buf;
    buf.reserve(line.size() + 1);
    buf.append(line);
    buf.push_back('\n');
    // One write of the whole line so concurrent writers do not interleave inside it; a failure to
    // write diagnostics is ignored (it must never fail the operation being timed).
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (n == 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  } catch (...) {
  }
}

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds since(Clock::time_point a, Clock::time_point b) {
  return b < a ? std::chrono::nanoseconds(0) : std::chrono::duration_cast<std::chrono::nanoseconds>(b - a);
}

}  // namespace

// ---- store operations ------------------------------------------------------------------------

void Store::clear() { *this = emptied(); }

Store Store::emptied() const {
  Store empty;
  empty.embedder_ = embedder_;
  empty.cluster_engine = cluster_engine;
  return empty;
}

Store Store::records_copy() const {
  Store copy;
  copy.atfs = atfs;
  copy.links = links;
  copy.texts = texts;
  copy.concepts = concepts;
  copy.embedder_ = embedder_;
  copy.dense_cache_ = dense_cache_;
  copy.cluster_engine = cluster_engine;
  return copy;
}

Result<IngestReport> Store::ingest_many(std::span<const ingest::IngestDocument> docs) {
  const bool timing = timing_enabled();
  const auto start = Clock::now();

  // Parse on the pool; result i belongs to document i whatever the scheduling.
  std::vector<ingest::ParsedDoc> parsed(docs.size());
  std::vector<std::optional<CoreError>> refused(docs.size());
  parallel::parallel_for(docs.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i != end; ++i) {
      Result<ingest::ParsedDoc> doc = ingest::read_document(docs[i]);
      if (doc) {
        parsed[i] = std::move(doc).value();
      } else {
        refused[i] = std::move(doc).error();
      }
    }
  });
  // A refused document refuses the batch, before the store changes.
  for (auto& r : refused) {
    if (r) return unexpected(std::move(*r));
  }

  IngestReport report;
  for (const auto& p : parsed) report.atfs_added += p.atfs.size();

  // id -> index of the last document of the batch that defines it. Keys view ids inside `parsed`,
  // which are not moved until every lookup below is done.
  std::unordered_map<std::string_view, std::size_t, StringHash> last_def;
  last_def.reserve(static_cast<std::size_t>(report.atfs_added));
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    for (const auto& a : parsed[i].atfs) last_def[a.id] = i;
  }
  auto is_latest = [&](std::string_view id, std::size_t i) {
    auto it = last_def.find(id);
    return it == last_def.end() || it->second <= i;
  };

  if (!last_def.empty()) {
    std::erase_if(atfs, [&](const ingest::Atf& a) { return last_def.contains(a.id); });
    auto redefined_source = [&](const TextPair& p) { return last_def.contains(p.first); };
    std::erase_if(links, redefined_source);
    std::erase_if(concepts, redefined_source);
  }

  // Decide what survives before moving anything out of `parsed`.
  std::vector<std::vector<char>> keep_atf(parsed.size()), keep_link(parsed.size());
  std::size_t new_atfs = 0, new_links = 0;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    keep_atf[i].resize(parsed[i].atfs.size());
    for (std::size_t j = 0; j < parsed[i].atfs.size(); ++j) {
      keep_atf[i][j] = is_latest(parsed[i].atfs[j].id, i);
      new_atfs += keep_atf[i][j] ? 1 : 0;
    }
    keep_link[i].resize(parsed[i].links.size());
    for (std::size_t j = 0; j < parsed[i].links.size(); ++j) {
      keep_link[i][j] = is_latest(parsed[i].links[j].first, i);
      new_links += keep_link[i][j] ? 1 : 0;
    }
  }
  last_def.clear();

  atfs.reserve(atfs.size() + new_atfs);
  links.reserve(links.size() + new_links);
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto& doc = parsed[i];
    for (std::size_t j = 0; j < doc.atfs.size(); ++j) {
      if (keep_atf[i][j]) atfs.push_back(std::move(doc.atfs[j]));
    }
    for (std::size_t j = 0; j < doc.links.size(); ++j) {
      if (keep_link[i][j]) links.push_back(std::move(doc.links[j]));
    }
    // Texts are merged unfiltered: a superseded record's text stays unless a later document
    // supplies one for the same key.
    for (auto& [key, value] : doc.texts) texts.insert_or_assign(key, std::move(value));
  }

  if (timing) {
    write_timing_line("[selvarin] ingest_many parse+merge " + format_duration(since(start, Clock::now())) +
                      " (" + std::to_string(docs.size()) + " docs)");
  }

  rebuild();

  report.atfs_total = atfs.size();
  report.nodes = graph_.nodes.size();
  report.edges = graph_.edge_count;
  report.blocks = graph_.blocks.size();
  return report;
}

void Store::add_concepts(std::vector<TextPair> fresh) {
  concepts.reserve(concepts.size() + fresh.size());
  for (auto& p : fresh) concepts.push_back(std::move(p));
  rebuild();
}

TopologyCache::TopologyCache(TopologyCache&& other) noexcept : value_(std::move(other.value_)) {}

TopologyCache& TopologyCache::operator=(TopologyCache&& other) noexcept {
  if (this != &other) value_ = std::move(other.value_);
  return *this;
}

TopologyCache::TopologyCache(const TopologyCache& other) {
  std::lock_guard lock(other.mu_);
  value_ = other.value_;
}

TopologyCache& TopologyCache::operator=(const TopologyCache& other) {
  if (this != &other) {
    std::shared_ptr<const json::Value> value;
    {
      std::lock_guard lock(other.mu_);
      value = other.value_;
    }
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  return *this;
}

void TopologyCache::clear() noexcept {
  std::lock_guard lock(mu_);
  value_.reset();
}

std::shared_ptr<const json::Value> TopologyCache::get(const std::function<json::Value()>& build) const {
  std::lock_guard lock(mu_);
  if (!value_) value_ = std::make_shared<const json::Value>(build());
  return value_;
}

void Store::rebuild() {
  topology_.clear();
  const bool timing = timing_enabled();
  const auto t0 = Clock::now();

  selvarin::graph::GraphInput input;
  input.atfs = atfs;
  input.links = links;
  input.concepts = concepts;
  input.texts = &texts;
  input.fast_memory = cluster_engine == selvarin::graph::ClusterEngine::FastMemory;
  graph_ = selvarin::graph::build_graph(input);

  const auto t1 = Clock::now();
  index_ = selvarin::index::TermIndex::build(graph_);

  const auto t2 = Clock::now();
  // The dense refresh is the hook where function vectors follow the new graph.
  refresh_dense();

  if (timing) {
    const auto t3 = Clock::now();
    write_timing_line("[selvarin] rebuild graph " + format_duration(since(t0, t1)) + " index " +
                      format_duration(since(t1, t2)) + " dense " + format_duration(since(t2, t3)) + " (" +
                      std::to_string(atfs.size()) + " atfs)");
  }
}

// ---- dense vectors ---------------------------------------------------------------------------

std::uint64_t fnv1a64(std::string_view s) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string node_dense_text(const selvarin::graph::GraphNode& node) {
  std::string out;
  out.reserve(node.label.size() + 1 + node.text.size());
  for (char c : node.label) out.push_back(c == '_' ? ' ' : c);
  out.push_back('\n');
  out += node.text;
  return out;
}

bool Store::dense_entry_is_stale(std::string_view id, std::string_view text) const {
  auto it = dense_cache_.find(id);
  return it == dense_cache_.end() || it->second.text_hash != fnv1a64(text);
}

std::optional<std::vector<float>> Store::cached_vector(std::string_view id) const {
  auto it = dense_cache_.find(id);
  if (it == dense_cache_.end()) return std::nullopt;
  return it->second.vector.to_vector();
}

void Store::set_embedder(std::shared_ptr<const TextEmbedder> e) {
  embedder_ = std::move(e);
  dense_cache_.clear();
  refresh_dense();
}

void Store::refresh_dense() {
  dense_.clear();
  dense_packed_ = selvarin::numeric::PackedRows();
  if (!embedder_) return;
  // Our own reference keeps the embedder alive for the whole refresh.
  const std::shared_ptr<const TextEmbedder> emb = embedder_;

  const std::vector<selvarin::graph::NodeIndex> fn = selvarin::graph::function_node_indices(graph_);
  std::vector<std::size_t> stale;  // positions in `fn`
  std::vector<std::string> stale_texts;
  for (std::size_t p = 0; p < fn.size(); ++p) {
    const auto& node = graph_.nodes[fn[p]];
    std::string text = node_dense_text(node);
    if (dense_entry_is_stale(node.id, text)) {
      stale.push_back(p);
      stale_texts.push_back(std::move(text));
    }
  }

  if (!stale.empty()) {
    Result<std::vector<std::vector<float>>> got = emb->embed(stale_texts);
    if (got.ok()) {
      auto& vectors = got.value();
      const std::size_t n = std::min(vectors.size(), stale.size());
      for (std::size_t s = 0; s < n; ++s) {
        const auto& node = graph_.nodes[fn[stale[s]]];
        DenseCacheEntry entry{fnv1a64(stale_texts[s]), std::move(vectors[s])};
        dense_cache_.insert_or_assign(node.id, std::move(entry));
      }
    }
    // A failed embedding is dropped: changed nodes keep serving their previous vector.
  }

  // Each row shares its vector with the cache entry.
  for (selvarin::graph::NodeIndex ni : fn) {
    auto it = dense_cache_.find(graph_.nodes[ni].id);
    if (it != dense_cache_.end()) dense_.push_back(selvarin::graph::DenseRow{ni, it->second.vector});
  }
  // Laid out once here, not per query.
  dense_packed_ = selvarin::numeric::PackedRows(dense_.size(),
                                                [this](std::size_t i) { return dense_[i].vector.span(); });
}

}  // namespace selvarin::memory
