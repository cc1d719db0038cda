// The memory handlers: each takes the store lock for exactly its span and calls the store,
// density and retrieval operations in a fixed order. Once the dispatcher has checked the arguments
// only ingestion fails (a refused document). The writes build their new memory aside and stage it
// for `call_json` to install (see StagedWrite). A query text is embedded before the store lock is
// taken, so a model run never holds the memory.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "density/density.h"
#include "engine/engine.h"
#include "json/value.h"
#include "memory/snapshot.h"
#include "memory/topology.h"
#include "query/context.h"
#include "query/query.h"
#include "query/traversal.h"

namespace selvarin::engine {
namespace {

json::Value density_summary(const density::DensityOutcome& outcome) {
  json::Object out;
  out.push_unique("passes", outcome.after.passes);
  out.push_unique("rounds", outcome.rounds);
  out.push_unique("concepts_added", outcome.concepts_added);
  json::Array violations;
  violations.reserve(outcome.after.violations.size());
  for (const std::string& v : outcome.after.violations) violations.emplace_back(v);
  out.push_unique("violations", std::move(violations));
  return out;
}

// The dense side of a query whose text embedded to `vector`, over the store's rows (borrowed: the
// caller holds the store lock while the query runs); none without a vector.
std::optional<query::DenseQuery> dense_query(const std::optional<std::vector<float>>& vector,
                                             const memory::Store& store, const VondConfig& config) {
  if (!vector) return std::nullopt;
  return query::DenseQuery{*vector, store.dense(), config.dense_min_similarity, config.fuzzy_requires_dense,
                           &store.dense_packed()};
}

}  // namespace

std::optional<std::vector<float>> Engine::query_vector(std::string_view text) const {
  std::shared_ptr<const memory::TextEmbedder> embedder;
  {
    std::shared_lock lock(store_mu_);
    embedder = store_.embedder();
  }
  if (!embedder) return std::nullopt;
  const std::string one[] = {std::string(text)};
  auto vectors = embedder->embed(one);
  if (!vectors || vectors->empty()) return std::nullopt;  // an embedding failure only drops the dense side
  return std::move(vectors->back());
}

json::Value Engine::query(std::string_view q, std::uint64_t k) const {
  const std::optional<std::vector<float>> vector = query_vector(q);
  std::shared_lock lock(store_mu_);
  const std::optional<query::DenseQuery> dense = dense_query(vector, store_, config_);
  const query::QueryResult result =
      query::run_query(store_.graph(), store_.index(), q, k, dense ? &*dense : nullptr);
  return result.to_json();
}

query::ContextResult Engine::retrieve_context(std::string_view q, std::uint64_t k, std::uint64_t max_chars) const {
  const std::optional<std::vector<float>> vector = query_vector(q);
  std::shared_lock lock(store_mu_);
  const std::optional<query::DenseQuery> dense = dense_query(vector, store_, config_);
  return query::build_context(store_.graph(), store_.index(), q, k, max_chars, dense ? &*dense : nullptr);
}

json::Value Engine::context(std::string_view q, std::uint64_t k, std::uint64_t max_chars) const {
  query::ContextResult built = retrieve_context(q, k, max_chars);
  json::Object reply;
  reply.push_unique("context", std::move(built.text));
  reply.push_unique("matched", built.result.matched);
  reply.push_unique("handoff", built.result.handoff);
  reply.push_unique("stage", query::name(built.result.stage));
  reply.push_unique("confidence", built.result.confidence);
  return reply;
}

json::Value Engine::traverse(std::string_view start, std::uint64_t hops, std::uint64_t limit) const {
  std::shared_lock lock(store_mu_);
  return query::traverse_graph(store_.graph(), store_.index(), start, hops, limit).to_json();
}

json::Value Engine::fastmemory_search(std::string_view q) const {
  std::shared_lock lock(store_mu_);
  return memory::fastmemory_search(store_, q);
}

Result<json::Value> Engine::ingest(std::string text, ingest::Format format, std::string source,
                                   StagedWrite& staged) {
  std::vector<ingest::IngestDocument> docs;
  docs.push_back({std::move(text), format, std::move(source)});
  return ingest_documents(docs, /*batch=*/false, staged);
}

Result<json::Value> Engine::ingest_batch(std::vector<ingest::IngestDocument> docs, StagedWrite& staged) {
  return ingest_documents(docs, /*batch=*/true, staged);
}

Result<json::Value> Engine::ingest_documents(const std::vector<ingest::IngestDocument>& docs, bool batch,
                                             StagedWrite& staged) {
  staged.lock = std::unique_lock(store_mu_);
  // The merge and the density pass work on a copy of the records; the graph and index are rebuilt
  // from them anyway, so they are not copied.
  memory::Store& next = staged.store.emplace(store_.records_copy());
  SELVARIN_TRY(const memory::IngestReport report, next.ingest_many(docs));
  const bool timing = batch && memory::timing_enabled();
  const auto density_start = std::chrono::steady_clock::now();
  std::optional<density::DensityOutcome> outcome;
  if (config_.auto_density) outcome = density::enforce_density(next, config_.density);
  if (timing) {
    const auto elapsed = std::chrono::steady_clock::now() - density_start;
    memory::write_timing_line("[selvarin] ingest_batch density " +
                              memory::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
  }
  json::Object reply;
  reply.push_unique("ingest", report.to_json());
  reply.push_unique("density", outcome ? density_summary(*outcome) : json::Value());
  return reply;
}

json::Value Engine::density() const {
  std::shared_lock lock(store_mu_);
  return density::measure_density(store_, config_.density).to_json();
}

json::Value Engine::ensure_density(StagedWrite& staged) {
  staged.lock = std::unique_lock(store_mu_);
  // The pass needs the graph and index it starts from, so the whole store is copied.
  memory::Store& next = staged.store.emplace(store_);
  return density::enforce_density(next, config_.density).to_json();
}

json::Value Engine::snapshot() const {
  std::shared_lock lock(store_mu_);
  return memory::snapshot_json(store_);
}

Result<json::Value> Engine::restore(const json::Value& snapshot, StagedWrite& staged) {
  staged.lock = std::unique_lock(store_mu_);
  SELVARIN_TRY(memory::Store next, memory::restored_store(store_, snapshot, config_.cluster_engine));
  json::Value reply = memory::restore_reply(next);
  staged.store.emplace(std::move(next));
  return reply;
}

}  // namespace selvarin::engine
